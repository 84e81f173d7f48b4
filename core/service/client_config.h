#pragma once
#include <string>

namespace tq {

// Filled once at start-up and never changed afterwards.
struct ClientConfig {
    std::string ProductCode;     // "fp"
    std::string ServerURL;       // base address of the remote service
    std::string ConfigDir;       // "tq_auth"
    std::string CurrentVersion;  // currentAppVersion
};

}  // namespace tq
