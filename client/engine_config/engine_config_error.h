#pragma once

#include <stdexcept>
#include <string>

namespace kiv {

// A configuration that cannot be used. what() is the user-facing message
// without any display prefix; the caller adds "Exception: " when it shows it.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace kiv
