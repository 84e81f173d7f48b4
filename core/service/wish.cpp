// Sending a feature wish to the remote service.
#include "core/service/api_client.h"
#include "core/base/text_trim.h"
#include "core/base/text_util.h"

namespace tq {

Error APIClient::SubmitWish(const std::string& deviceID, const std::string& feature, const std::string& phone) {
    const std::string wish = trimSpace(feature);
    // Counted in code points after trimming, so ten Chinese characters (30 bytes in UTF-8) are
    // enough, while padding with blanks does not help.
    if (textutil::codePointCount(wish) < 10) return Error("期望功能至少需要10个字");
    const std::string number = trimSpace(phone);

    nlohmann::ordered_json request;
    request["deviceId"] = deviceID;
    request["productCode"] = cfg.ProductCode;
    request["feature"] = wish;
    // The phone number is optional; when it is blank the key is left out altogether.
    if (!number.empty()) request["phone"] = number;
    return requestJSONWithContext("POST", "/api/v1/wish/submit", &request, nullptr);
}

}  // namespace tq
