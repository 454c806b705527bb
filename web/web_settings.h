// The web surface's settings from the profile's [Web] section: where it
// listens, the control key, and the certificate that makes it HTTPS.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kora::web {

// The port a [Web] section without Listen takes: one per device, so that
// several drivers on one server do not collide.
constexpr int kDefaultPortBase = 8000;

struct ListenAddress {
    std::string host;  // an IP literal (IPv6 without brackets), or "*" for every address
    uint16_t port = 0;
};

// "PORT" (loopback), "HOST:PORT", "[IPv6]:PORT" or "*:PORT"; "" gives the
// loopback at kDefaultPortBase + device. Port 0 lets the system choose a free
// one (the start-up line names it). nullopt for anything else.
// "localhost" is taken as 127.0.0.1.
std::optional<ListenAddress> parseListen(std::string_view text, int device);

// "HOST:PORT" for messages and the page's address ("[::1]:8005" for IPv6).
std::string listenText(const ListenAddress& address);

struct KeyFileRead {
    std::string key;      // the first line, blanks around it removed; "" when unusable
    std::string problem;  // why there is no key, or a warning about the file; "" when fine
};

// Reads the control key from its file. A key shorter than kMinKeyLength is
// refused; a file that others may read is named in `problem` but used.
constexpr size_t kMinKeyLength = 16;
KeyFileRead readKeyFile(const std::string& path);

// The certificate and its key, PEM texts read from their files.
struct TlsFilesRead {
    bool wanted = false;  // either file is named: HTTPS, or no page at all
    std::string certificate;
    std::string key;
    std::string problem;  // why they cannot be used; "" when fine
};
// Reads both files and checks that the key belongs to the certificate.
TlsFilesRead readTlsFiles(const std::string& certificateFile, const std::string& keyFile);
// Why the PEM texts of a certificate and its key cannot serve TLS; "" when they can.
std::string tlsPairProblem(const std::string& certificate, const std::string& key);

}  // namespace kora::web
