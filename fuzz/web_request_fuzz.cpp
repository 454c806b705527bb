// Bytes from a web client: the request parser over every cut of the input
// (as they arrive over TCP), then the API's answer to each complete request,
// on a driver of fakes with the key "fuzz-key-0123456789" (a seed can carry it).
#include "common/json_reader.h"
#include "fuzz/fuzz_support.h"
#include "web/http_request.h"
#include "web/web_api.h"

using namespace kora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    web::HttpLimits limits;
    limits.maxHeaderBytes = 1024;
    limits.maxBody = 512;
    // The request as it arrives, in pieces.
    for (size_t cut = 0; cut < bytes.size(); cut += 1 + cut / 8)
        web::parseHttpRequest(bytes.substr(0, cut), limits);

    test::NamingDriverFixture fx(5, 16, 16);
    fx.state().settings.simulation = 1;
    web::DeviceNames names(fx.driver);
    names.load();
    web::WebApi api(fx.driver, web::WebAccess{"fuzz-key-0123456789", false}, StatusContext{},
                    names);
    std::string_view rest = bytes;
    for (int n = 0; n < 16 && !rest.empty(); ++n) {
        const web::ParseResult r = web::parseHttpRequest(rest, limits);
        if (r.status != web::ParseResult::Status::kComplete) break;
        parseJson(r.request.body);
        const web::ApiAnswer answer = api.handle(r.request, "fuzz");
        web::serializeResponse(answer.response, r.request.keepAlive);
        rest.remove_prefix(r.consumed);
    }
    api.streamChanges();
    return 0;
}
