// The kora-wiretap program itself: its command line, what a bad one ends
// with, and decode from a file with the options that shape the output.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

namespace wiretap_test {
namespace {

// Status stays -1 when the pipe could not be opened or the program did not exit normally.
struct Finished {
    int status = -1;
    std::string output;  // standard output and error together
};

// Runs the program through the shell with every argument in single quotes, so each one stays one
// word. Standard error is merged into the output, and standard input is /dev/null so the program
// cannot wait on the test's terminal. The output is read to end of file before pclose waits for
// the exit.
Finished runWiretap(const std::vector<std::string>& args) {
    std::string command = KORA_WIRETAP_PATH;
    for (const std::string& arg : args) command += " '" + arg + "'";
    command += " 2>&1 </dev/null";
    Finished run;
    FILE* pipe = ::popen(command.c_str(), "r");
    // A failed popen returns status -1 and empty output, which fails every expectation below.
    if (pipe == nullptr) return run;
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) run.output.append(chunk, n);
    const int status = ::pclose(pipe);
    // Only a normal exit yields a status; ending on a signal gives -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

struct BadLine {
    std::vector<std::string> args;
    int status;
    std::string message;
};

// Usage errors end with status 2, failures at run time (a missing trace file, a device that is not
// a serial port) with status 1.
TEST(WiretapCommandLine, BadLinesEndWithAMessage) {
    const std::vector<BadLine> table = {
        {{"listen"}, 2, "the first word is the mode: decode, tcp or pty"},
        {{"decode"}, 2, "--protocol is required"},
        {{"decode", "--protocol", "SMPTE"}, 2, "unknown protocol 'SMPTE'"},
        {{"decode", "--protocol", "probel", "--min-dest", "0"},
         2,
         "--min-dest wants a number from 1 to 4096, not '0'"},
        {{"decode", "--protocol", "probel", "one", "two"}, 2, "unexpected argument 'two'"},
        {{"tcp", "--protocol", "probel", "--listen", "127.0.0.1:1"},
         2,
         "tcp wants --listen HOST:PORT and --router HOST:PORT"},
        {{"tcp", "--protocol", "probel", "--listen", "nowhere", "--router", "127.0.0.1:1"},
         2,
         "--listen wants HOST:PORT or [IPv6]:PORT, not 'nowhere'"},
        {{"pty", "--protocol", "sony", "--link", "/tmp/x"},
         2,
         "pty wants --link PATH and --device DEV"},
        {{"pty", "--protocol", "sony", "--parity", "x"}, 2, "--parity wants one of n o e"},
        {{"decode", "--protocol", "probel", "/nonexistent/trace"}, 1, "/nonexistent/trace"},
        {{"pty", "--protocol", "sony", "--link", "/tmp/wiretap-test-link", "--device", "/dev/null"},
         1,
         "/dev/null: not a serial device"},
    };
    for (const BadLine& c : table) {
        // Labels a failure with the mode word and the last argument.
        SCOPED_TRACE(c.args.front() + " ... " + c.args.back());
        const Finished run = runWiretap(c.args);
        EXPECT_EQ(run.status, c.status);
        // The message is searched for, not compared, so surrounding text is allowed.
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    }
}

// A trace of two slots from a file: one slot's messages, from its MinDest,
// one JSON object a line.
TEST(WiretapCommandLine, DecodesAFileAsJson) {
    // The process id keeps parallel runs from sharing one file.
    const std::string path = "/tmp/wiretap-test-" + std::to_string(::getpid()) + ".txt";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the program reads the file.
    std::ofstream(path) << "<7><VX>-[Port 1 - 0] Tx ff 01 00 00 7f 00 00 00 00\n"
                           "<7><VX>-Comms ok on port 2\n"
                           "<7><VX>-[Port 2 - 1] Tx ff 02 00 02 0b 71 00 00 00\n";
    // --port 2 keeps only the third trace line; the port 1 line and the comms line produce
    // nothing. With --min-dest 17 the wire destination that reads as dest 3 with the default
    // MinDest comes out as dest 19.
    const Finished run = runWiretap(
        {"decode", "--protocol", "probel", "--port", "2", "--min-dest", "17", "--json", path});
    ::unlink(path.c_str());
    EXPECT_EQ(run.status, 0);
    // Exactly one line is expected, and its bytes field ends after six bytes: the trailing zeros
    // of the trace line belong to no message.
    EXPECT_EQ(run.output,
              R"({"port":2,"direction":"to router","protocol":"PROBEL","kind":"route","dest":19,)"
              R"("source":12,"checksum":"ok","bytes":"ff 02 00 02 0b 71"})"
              "\n");
}

TEST(WiretapCommandLine, HelpAndVersion) {
    const Finished help = runWiretap({"--help"});
    EXPECT_EQ(help.status, 0);
    // The help text names the protocols.
    EXPECT_NE(help.output.find("BTSESSWITCH NETWORK LEITCH ADRIENNE PESA SONY"), std::string::npos);
    const Finished version = runWiretap({"--version"});
    EXPECT_EQ(version.status, 0);
    // rfind from position 0 is a prefix test: the version line starts with the program name.
    EXPECT_EQ(version.output.rfind("kora-wiretap ", 0), 0u);
}

}  // namespace
}  // namespace wiretap_test
