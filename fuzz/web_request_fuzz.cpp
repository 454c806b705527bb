// The JSON bodies of the control requests, as a keyed client sends them: the
// first byte picks /api/route, /api/lock or /api/routes, the rest is the
// body. The API reads it with the JSON library over a driver of fakes, and
// what it hands over runs through command entry on the driver's side.
#include "fuzz/fuzz_support.h"
#include "web/door_keeper.h"
#include "web/view_door.h"
#include "web/web_api.h"

using namespace kora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const char* const kPaths[] = {"/api/route", "/api/lock", "/api/routes"};
    web::HttpRequest request;
    request.method = "POST";
    request.path = kPaths[data[0] % 3];
    request.headers.emplace_back("Authorization", "Bearer fuzz-key-0123456789");
    request.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);

    test::NamingDriverFixture fx(5, 16, 16);
    fx.state().settings.simulation = 1;
    web::ViewDoor door(nullptr);
    const std::unique_ptr<DriverView> view = makeDriverView(fx.driver);
    web::DoorKeeper keeper(*view, door, StatusContext{});
    web::WebApi api(web::WebAccess{"fuzz-key-0123456789", false}, nullptr);
    web::ApiAnswer answer = api.handle(request, door.snapshot());
    // A refusal hands nothing over; an acceptance is a 202 with commands.
    if ((answer.response.status == 202) != !answer.commands.empty()) __builtin_trap();
    if (door.hand(std::move(answer.commands))) keeper.serve();
    return 0;
}
