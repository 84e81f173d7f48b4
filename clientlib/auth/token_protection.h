#pragma once
// Protection of the stored access token for the current user. On Linux: AES-256-GCM under a random key kept
// in a file only the user can read, inside the program's configuration folder. On Windows: the system's
// user-scoped data protection.
#include <optional>
#include <string>

#include "clientlib/auth/error.h"

namespace tq {

// Protects a token; the result is standard base64 text fit for the state file.
Result<std::string> protectAccessToken(const std::string& configDir, const std::string& token);

// The token inside a value written by protectAccessToken, or nothing when the value does not unprotect.
std::optional<std::string> unprotectAccessToken(const std::string& configDir, const std::string& stored);

}  // namespace tq
