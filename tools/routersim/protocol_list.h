// The protocols the simulator speaks, one line each:
//     ROUTERSIM_PROTOCOL(name, maxDests, maxSources, maxLevels, factory)
// The limits are those of the wire format; the factory,
// `std::unique_ptr<RouterProtocol> factory(CrosspointTable&, RouterEvents&)`,
// lives in the protocol's own file.
ROUTERSIM_PROTOCOL("tvhrcp", 4096, 4096, 26, makeTvhrcp)
ROUTERSIM_PROTOCOL("probel", 1024, 1024, 1, makeProbel)
ROUTERSIM_PROTOCOL("network", 128, 128, 1, makeNetwork)
ROUTERSIM_PROTOCOL("vistek", 9999, 9999, 1, makeVistek)
ROUTERSIM_PROTOCOL("simosrtr", 10, 36, 1, makeSimosRouter)
ROUTERSIM_PROTOCOL("simosgpi", 9, 2, 1, makeSimosGpi)
ROUTERSIM_PROTOCOL("quartz", 999, 9999, 7, makeQuartz)
