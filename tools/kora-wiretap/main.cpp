// kora-wiretap: decodes the wire between the driver and a router, from the
// driver's trace or hex, or live as a tap on a TCP or serial line.
#include <cstdio>
#include <string>

#include "app/vxr/version.h"
#include "tools/kora-wiretap/options.h"
#include "tools/kora-wiretap/output.h"
#include "tools/kora-wiretap/relay.h"
#include "tools/kora-wiretap/taps.h"

namespace {

int decodeInput(const wiretap::Options& options, wiretap::Decoder& decoder) {
    // An empty file name or "-" reads standard input.
    const bool standardInput = options.file.empty() || options.file == "-";
    std::FILE* in = standardInput ? stdin : std::fopen(options.file.c_str(), "rb");
    if (in == nullptr) {
        std::perror(("kora-wiretap: " + options.file).c_str());
        return 1;
    }
    // finish runs only after the last line, so messages still waiting at the end of input are
    // shown as incomplete.
    wiretap::readLines(in, [&](std::string_view line) { decoder.readLine(line); });
    decoder.finish();
    // Standard input is left open.
    if (!standardInput) std::fclose(in);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The version request is checked before any option parsing, so it works without a mode word.
    if (kora::printVersionIfAsked("kora-wiretap", argc, argv)) return 0;
    wiretap::Options options;
    std::string error;
    if (!wiretap::parseOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "kora-wiretap: %s\n%s", error.c_str(), wiretap::usageText());
        // A bad command line exits with 2, an unopenable file with 1.
        return 2;
    }
    if (options.help) {
        std::fputs(wiretap::usageText(), stdout);
        return 0;
    }
    // One decoder serves every mode, printing text lines or JSON lines as --json asks.
    wiretap::Decoder decoder(options.decode, wiretap::printTo(stdout, options.json));
    switch (options.mode) {
        case wiretap::Mode::kDecode:
            return decodeInput(options, decoder);
        case wiretap::Mode::kTcp:
            // Stop handlers are installed only for the live taps, which run until stopped.
            wiretap::installStopHandlers();
            return wiretap::runTcpTap(options, decoder);
        case wiretap::Mode::kPty:
            wiretap::installStopHandlers();
            return wiretap::runPtyTap(options, decoder);
    }
    // Reached only when mode holds a value the switch does not list.
    return 2;
}
