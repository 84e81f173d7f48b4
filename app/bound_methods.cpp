/*
 * Builds the table through which the page's calls reach App. An entry pairs a name and its
 * argument types with a lambda that unpacks the JSON arguments, calls the App method and turns its
 * reply into a CallOutcome. The lambdas hold the App by reference, so it must outlive the table.
 * The order of the declared types must match the indexes the lambda reads, since the check made
 * before the call relies on them.
 */
#include "app/bound_methods.h"

#include <string>

namespace tq {

namespace {

using nlohmann::json;

// An Error-only method: no value on success.
CallOutcome outcome(const Error& e) {
    // An Error tests true when it holds a failure.
    return e ? CallOutcome::failure(e.message()) : CallOutcome::success();
}

// A method with a result: its JSON form on success (a list as an array, an empty one as []).
template <typename T>
CallOutcome outcome(const Result<T>& r) {
    if (!r) return CallOutcome::failure(r.error().message());
    // The result type needs a conversion known to nlohmann or a to_json overload, like those
    // declared beside App for HistoryMarks and HistoryPage; without one this does not compile.
    return CallOutcome::success(nlohmann::ordered_json(*r));
}

// A method whose only result is a notice for the page: no value when there is none.
CallOutcome notice(const Result<std::string>& r) {
    // Used in place of outcome(), which would send an empty notice as the JSON string "" instead
    // of null.
    if (!r) return CallOutcome::failure(r.error().message());
    return r->empty() ? CallOutcome::success() : CallOutcome::success(*r);
}

// Both readers throw on a missing index or a wrong type, so a lambda must not read past its
// declared list.
std::string text(const json& args, size_t i) { return args.at(i).get<std::string>(); }
std::vector<std::string> textList(const json& args, size_t i) { return args.at(i).get<std::vector<std::string>>(); }

}  // namespace

std::vector<BoundMethod> boundMethods(App& app) {
    using A = ArgType;
    std::vector<BoundMethod> m;

    // Invoice files and saving generated files.
    m.push_back({"OpenInvoiceFiles", {}, [&app](const json&) { return outcome(app.OpenInvoiceFiles()); }});
    m.push_back({"LoadInvoiceFiles", {A::TextList},
                 [&app](const json& a) { return outcome(app.LoadInvoiceFiles(textList(a, 0))); }});
    m.push_back({"ReleaseInvoiceFiles", {A::TextList},
                 [&app](const json& a) { return outcome(app.ReleaseInvoiceFiles(textList(a, 0))); }});
    // The result is plain json, whose object keys are already sorted; the ordered copy keeps that
    // sorted order.
    m.push_back({"ReadInvoiceCode", {A::Text}, [&app](const json& a) { return outcome(app.ReadInvoiceCode(text(a, 0))); }});
    m.push_back({"SaveGeneratedFile", {A::Text, A::Text, A::Text, A::Text}, [&app](const json& a) {
                     return notice(app.SaveGeneratedFile(text(a, 0), text(a, 1), text(a, 2), text(a, 3)));
                 }});
    m.push_back({"SaveMergedPdf", {A::Text, A::Text},
                 [&app](const json& a) { return outcome(app.SaveMergedPdf(text(a, 0), text(a, 1))); }});

    // Printing.
    m.push_back({"PrintMergedPdf", {A::Text}, [&app](const json& a) { return outcome(app.PrintMergedPdf(text(a, 0))); }});
    m.push_back({"CancelPrint", {}, [&app](const json&) { return outcome(app.CancelPrint()); }});

    // The history of printed and saved invoices.
    m.push_back({"LookupHistory", {A::Text}, [&app](const json& a) { return outcome(app.LookupHistory(text(a, 0))); }});
    // The query travels as JSON inside a text, so the declared type says nothing about its shape;
    // App parses it and returns an error when it is not an object.
    m.push_back({"SearchHistory", {A::Text}, [&app](const json& a) { return outcome(app.SearchHistory(text(a, 0))); }});
    m.push_back({"DeleteHistoryEntry", {A::Text},
                 [&app](const json& a) { return outcome(app.DeleteHistoryEntry(text(a, 0))); }});
    m.push_back({"ClearHistory", {}, [&app](const json&) { return outcome(app.ClearHistory()); }});

    // Sign-in, the login QR picture, wishes and the update check.
    m.push_back({"FetchRemoteImageDataURL", {A::Text},
                 [&app](const json& a) { return outcome(app.FetchRemoteImageDataURL(text(a, 0))); }});
    m.push_back({"GetAuthStatus", {}, [&app](const json&) { return outcome(app.GetAuthStatus()); }});
    m.push_back({"CreateWechatLoginSession", {},
                 [&app](const json&) { return outcome(app.CreateWechatLoginSession()); }});
    m.push_back({"PollWechatLoginSession", {A::Text},
                 [&app](const json& a) { return outcome(app.PollWechatLoginSession(text(a, 0))); }});
    m.push_back({"LogoutAuth", {}, [&app](const json&) { return outcome(app.LogoutAuth()); }});
    m.push_back({"SubmitWish", {A::Text, A::Text},
                 [&app](const json& a) { return outcome(app.SubmitWish(text(a, 0), text(a, 1))); }});
    m.push_back({"CheckAppUpdate", {}, [&app](const json&) { return outcome(app.CheckAppUpdate()); }});
    m.push_back({"StartAppUpdate", {A::Text},
                 [&app](const json& a) { return outcome(app.StartAppUpdate(text(a, 0))); }});

    return m;
}

}  // namespace tq
