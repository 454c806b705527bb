// The protocols the simulator speaks, one line each:
//     ROUTERSIM_PROTOCOL(name, maxDests, maxSources, maxLevels, factory)
// The limits are those of the wire format; the factory,
// `std::unique_ptr<RouterProtocol> factory(CrosspointTable&, RouterEvents&)`,
// lives in the protocol's own file.
ROUTERSIM_PROTOCOL("tvhrcp", 4096, 4096, 26, makeTvhrcp)
ROUTERSIM_PROTOCOL("probel", 1024, 1024, 1, makeProbel)
ROUTERSIM_PROTOCOL("network", 128, 128, 1, makeNetwork)
ROUTERSIM_PROTOCOL("adrienne", 1, 208, 1, makeAdrienne)
ROUTERSIM_PROTOCOL("sony", 127, 127, 1, makeSony)
ROUTERSIM_PROTOCOL("cox", 256, 256, 1, makeCox)
ROUTERSIM_PROTOCOL("simple", 128, 255, 1, makeSimple)
ROUTERSIM_PROTOCOL("btsesswitch", 65535, 65535, 1, makeBtsEsSwitch)
ROUTERSIM_PROTOCOL("btsascii", 1000, 1000, 1, makeBtsAscii)
ROUTERSIM_PROTOCOL("ntpeq", 4096, 4096, 1, makeNtpeq)
ROUTERSIM_PROTOCOL("leitch", 4096, 4096, 15, makeLeitch)
ROUTERSIM_PROTOCOL("pesa", 999, 999, 1, makePesa)
ROUTERSIM_PROTOCOL("vistek", 9999, 9999, 1, makeVistek)
ROUTERSIM_PROTOCOL("simosrtr", 10, 36, 1, makeSimosRouter)
ROUTERSIM_PROTOCOL("simosgpi", 9, 2, 1, makeSimosGpi)
ROUTERSIM_PROTOCOL("quartz", 999, 9999, 7, makeQuartz)
