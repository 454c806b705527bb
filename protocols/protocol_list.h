// The protocols built into the driver, one line each, in id order (the order
// in which profile words are matched: a later word overrides an earlier one).
//     KORA_PROTOCOL(id, factory, words...)
// The factory, `std::unique_ptr<ProtocolModule> factory()`, lives in the
// protocol's own file; noModule stands for a protocol whose module is not
// built yet (its words are known, its slots send and take nothing).
KORA_PROTOCOL(kTvhrcp, makeTvhrcp, "NTP", "TVHRCP")
KORA_PROTOCOL(kProbel, makeProbel, "PROBEL")
KORA_PROTOCOL(kSimple, noModule, "SIMPLE")
KORA_PROTOCOL(kCox, noModule, "COX")
KORA_PROTOCOL(kVistek, makeVistek, "VISTEK")
KORA_PROTOCOL(kNtpeq, noModule, "NTPEQ")
KORA_PROTOCOL(kSimosRouter, makeSimosRouter, "SIMOSRTR")
KORA_PROTOCOL(kSimosGpi, makeSimosGpi, "SIMOSGPI")
KORA_PROTOCOL(kBtsAscii, noModule, "BTSASCII")
KORA_PROTOCOL(kQuartz, makeQuartz, "QUARTZ")
KORA_PROTOCOL(kBtsEsSwitch, noModule, "BTSESSWITCH")
KORA_PROTOCOL(kNetwork, makeNetwork, "NETWORK")
KORA_PROTOCOL(kLeitch, noModule, "LEITCH")
KORA_PROTOCOL(kAdrienne, noModule, "ADRIENNE")
KORA_PROTOCOL(kPesa, noModule, "PESA")
KORA_PROTOCOL(kSony, noModule, "SONY")
