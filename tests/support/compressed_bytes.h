// Encoders and decoders that tests use to build fixtures and to check what the
// program compressed or encoded, written independently of the program's own.
#pragma once

#include <string>

namespace lanternhop::testing {

// One bzip2 stream of the bytes, block size 9.
std::string bzip2_bytes(const std::string& data);

// The content of every bzip2 stream in the bytes, joined; std::runtime_error for
// data that is not whole bzip2 streams.
std::string bunzip2_bytes(const std::string& data);

// The content of one gzip stream; std::runtime_error for anything else, trailing
// bytes included.
std::string gunzip_bytes(const std::string& data);

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks); any other
// character or a wrong length raises std::runtime_error.
std::string base64_decode(const std::string& text);

}  // namespace lanternhop::testing
