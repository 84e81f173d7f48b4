#pragma once
// core/account: what is kept for the user between runs (configuration folder, sign-in state, the
// token's protection, the window's place). It includes core/base and core/service only.
//
// Protection of the stored access token for the current user. On Linux: AES-256-GCM under a random key kept
// in a file only the user can read, inside the program's configuration folder. On Windows: the system's
// user-scoped data protection.
#include <string>

#include "core/base/error.h"

namespace tq {

// Protects a token; the result is standard base64 text fit for the state file.
Result<std::string> protectAccessToken(const std::string& configDir, const std::string& token);

// What a stored "accessToken" value turned out to be.
struct StoredToken {
    enum Kind {
        Protected,  // written by protectAccessToken and unprotected: `token` holds it
        Clear,      // not a protected value (an earlier version wrote it in the clear): `token` holds it
        Lost,       // a protected value whose key is gone or damaged: it can never be read again
    };
    Kind kind = Clear;
    std::string token;
};

StoredToken unprotectAccessToken(const std::string& configDir, const std::string& stored);

}  // namespace tq
