// The protocols built into the driver, one line each, in id order (the order
// in which profile words are matched: a later word overrides an earlier one).
//     KORA_PROTOCOL(id, Name, traits, keys, words...)
// The line names the id constant kName (protocol_ids.h) and the factory
// `std::unique_ptr<ProtocolModule> makeName()`, which lives in the
// protocol's own file. The traits are a ProtocolTraits initialiser ({} for
// the defaults; in parentheses when it holds a comma). Keys is ownKeys when
// the protocol has profile keys of its own, read by
// `void readNameOptions(ProfileSection&, ProtocolOptions&)` in its file, and
// noKeys when it has none. The last word is the protocol's full name.
KORA_PROTOCOL(1, Tvhrcp, {}, ownKeys, "NTP", "TVHRCP")
KORA_PROTOCOL(2, Probel, {}, noKeys, "PROBEL")
KORA_PROTOCOL(3, Simple, {.ownTimers = {kTimerSimpleAnswer}}, noKeys, "SIMPLE")
KORA_PROTOCOL(4, Cox, {.ownTimers = {kTimerCoxAnswer}}, noKeys, "COX")
KORA_PROTOCOL(5, Vistek, {}, noKeys, "VISTEK")
KORA_PROTOCOL(6, Ntpeq, {}, noKeys, "NTPEQ")
KORA_PROTOCOL(7, SimosRouter, {}, noKeys, "SIMOSRTR")
KORA_PROTOCOL(8, SimosGpi, {}, noKeys, "SIMOSGPI")
KORA_PROTOCOL(9, BtsAscii, {}, noKeys, "BTSASCII")
KORA_PROTOCOL(10, Quartz, {}, ownKeys, "QUARTZ")
// Its router pushes its changes: the poll destination stays where it is.
KORA_PROTOCOL(11, BtsEsSwitch,
              (ProtocolTraits{.advancesPollDest = false,
                              .ownTimers = {kTimerBtsRetry, kTimerBtsPause}}),
              noKeys, "BTSESSWITCH")
// The router answers a query with the whole level: one every 10 s at most.
KORA_PROTOCOL(12, Network, {.minPollPeriod = 10000}, ownKeys, "NETWORK")
KORA_PROTOCOL(13, Leitch, {}, ownKeys, "LEITCH")
KORA_PROTOCOL(14, Adrienne, {}, ownKeys, "ADRIENNE")
KORA_PROTOCOL(15, Pesa, {}, noKeys, "PESA")
KORA_PROTOCOL(16, Sony, {}, ownKeys, "SONY")
