// The protocols kora-wiretap reads, one line each, by the driver's profile
// word: WIRETAP_PROTOCOL(word, factory). The factory,
// `std::unique_ptr<WireProtocol> factory(const Settings&)`, lives in the
// protocol's own file.
WIRETAP_PROTOCOL("TVHRCP", makeTvhrcp)
WIRETAP_PROTOCOL("PROBEL", makeProbel)
WIRETAP_PROTOCOL("SIMPLE", makeSimple)
WIRETAP_PROTOCOL("COX", makeCox)
WIRETAP_PROTOCOL("VISTEK", makeVistek)
WIRETAP_PROTOCOL("NTPEQ", makeNtpeq)
WIRETAP_PROTOCOL("SIMOSRTR", makeSimosRouter)
WIRETAP_PROTOCOL("SIMOSGPI", makeSimosGpi)
WIRETAP_PROTOCOL("BTSASCII", makeBtsAscii)
WIRETAP_PROTOCOL("QUARTZ", makeQuartz)
WIRETAP_PROTOCOL("BTSESSWITCH", makeBtsEsSwitch)
WIRETAP_PROTOCOL("NETWORK", makeNetwork)
WIRETAP_PROTOCOL("LEITCH", makeLeitch)
WIRETAP_PROTOCOL("ADRIENNE", makeAdrienne)
WIRETAP_PROTOCOL("PESA", makePesa)
WIRETAP_PROTOCOL("SONY", makeSony)
