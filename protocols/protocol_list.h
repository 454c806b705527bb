// The protocols built into the driver, one line each, in id order (the order
// in which profile words are matched: a later word overrides an earlier one).
//     KORA_PROTOCOL(id, factory, words...)
// The factory, `std::unique_ptr<ProtocolModule> factory()`, lives in the
// protocol's own file; noModule stands for a protocol whose module is not
// built yet (its words are known, its slots send and take nothing).
KORA_PROTOCOL(kTvhrcp, makeTvhrcp, "NTP", "TVHRCP")
KORA_PROTOCOL(kProbel, makeProbel, "PROBEL")
KORA_PROTOCOL(kSimple, makeSimple, "SIMPLE")
KORA_PROTOCOL(kCox, makeCox, "COX")
KORA_PROTOCOL(kVistek, makeVistek, "VISTEK")
KORA_PROTOCOL(kNtpeq, makeNtpeq, "NTPEQ")
KORA_PROTOCOL(kSimosRouter, makeSimosRouter, "SIMOSRTR")
KORA_PROTOCOL(kSimosGpi, makeSimosGpi, "SIMOSGPI")
KORA_PROTOCOL(kBtsAscii, makeBtsAscii, "BTSASCII")
KORA_PROTOCOL(kQuartz, makeQuartz, "QUARTZ")
KORA_PROTOCOL(kBtsEsSwitch, makeBtsEsSwitch, "BTSESSWITCH")
KORA_PROTOCOL(kNetwork, makeNetwork, "NETWORK")
KORA_PROTOCOL(kLeitch, makeLeitch, "LEITCH")
KORA_PROTOCOL(kAdrienne, makeAdrienne, "ADRIENNE")
KORA_PROTOCOL(kPesa, makePesa, "PESA")
KORA_PROTOCOL(kSony, makeSony, "SONY")
