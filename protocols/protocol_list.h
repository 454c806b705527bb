// The protocols built into the driver, one line each, in id order (the order
// in which profile words are matched: a later word overrides an earlier one).
//     KORA_PROTOCOL(id, Name, traits, keys, words...)
// The line names the id constant kName (protocol_ids.h) and the factory
// `std::unique_ptr<ProtocolModule> makeName()`, which lives in the
// protocol's own file. The traits are a ProtocolTraits initialiser ({} for
// the defaults; in parentheses when it holds a comma); their reach says which
// destinations of a slot the poll can name. Keys is ownKeys when the protocol
// has profile keys of its own, read by
// `void readNameOptions(ProfileSection&, ProtocolOptions&)` in its file, and
// noKeys when it has none. The last word is the protocol's full name.
KORA_PROTOCOL(1, Tvhrcp, {}, ownKeys, "NTP", "TVHRCP")
// Destinations travel as ten-bit offsets from MinDest.
KORA_PROTOCOL(2, Probel, {.reach = {.span = 1024}}, noKeys, "PROBEL")
// Destinations travel as seven-bit offsets from MinDest.
KORA_PROTOCOL(3, Simple,
              (ProtocolTraits{.ownTimers = {kTimerSimpleAnswer}, .reach = {.span = 128}}), noKeys,
              "SIMPLE")
// Destinations travel as one byte, counted from MinDest.
KORA_PROTOCOL(4, Cox, (ProtocolTraits{.ownTimers = {kTimerCoxAnswer}, .reach = {.span = 256}}),
              noKeys, "COX")
KORA_PROTOCOL(5, Vistek, {}, noKeys, "VISTEK")
KORA_PROTOCOL(6, Ntpeq, {}, noKeys, "NTPEQ")
// One decimal digit: ten destinations from MinDest; the GPI names 1..9 itself.
KORA_PROTOCOL(7, SimosRouter, {.reach = {.span = 10}}, noKeys, "SIMOSRTR")
KORA_PROTOCOL(8, SimosGpi, {.reach = {.highest = 9}}, noKeys, "SIMOSGPI")
// Three decimal digits, counted from MinDest.
KORA_PROTOCOL(9, BtsAscii, {.reach = {.span = 1000}}, noKeys, "BTSASCII")
// Answers carry three digits, counted from 1 at MinDest; a poll names the
// first of QuartzLevels.
KORA_PROTOCOL(10, Quartz, (ProtocolTraits{.reach = {.span = 999, .neededText = "QuartzLevels"}}),
              ownKeys, "QUARTZ")
// Its router pushes its changes: the poll destination stays where it is.
KORA_PROTOCOL(11, BtsEsSwitch,
              (ProtocolTraits{.advancesPollDest = false,
                              .ownTimers = {kTimerBtsRetry, kTimerBtsPause}}),
              noKeys, "BTSESSWITCH")
// The router answers a query with the whole level: one every 10 s at most.
// Tallies carry seven-bit offsets from MinDest.
KORA_PROTOCOL(12, Network, (ProtocolTraits{.minPollPeriod = 10000, .reach = {.span = 128}}),
              ownKeys, "NETWORK")
// A poll has room for one hexadecimal level digit.
KORA_PROTOCOL(13, Leitch,
              (ProtocolTraits{
                  .reach = {.optionKey = "LeitchLevel", .optionLow = 0, .optionHigh = 15}}),
              ownKeys, "LEITCH")
// A device with one output: every answer is destination 1.
KORA_PROTOCOL(14, Adrienne, {.reach = {.highest = 1}}, ownKeys, "ADRIENNE")
// Three decimal digits, counted from 1 at MinDest.
KORA_PROTOCOL(15, Pesa, {.reach = {.span = 999}}, noKeys, "PESA")
// Seven bits, counted from 1 at MinDest.
KORA_PROTOCOL(16, Sony, {.reach = {.span = 127}}, ownKeys, "SONY")
