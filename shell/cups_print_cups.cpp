// CUPS printing over libcups: the destination's capabilities, one job streamed from memory, the job
// followed until the printer has it. Reasons the service gives are told in Chinese.
#include <cups/cups.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/output/merged_pdf.h"
#include "shell/cups_print.h"

namespace tq {

namespace {

constexpr size_t kChunk = 64 * 1024;
// A job left pending behind other jobs on a printer that is not stopped is the queue's to print:
// after this long it counts as taken.
constexpr auto kPendingLimit = std::chrono::seconds(30);
constexpr auto kPoll = std::chrono::milliseconds(200);

// A destination of the scheduler (cupsGetNamedDest names no other), reached through the scheduler's
// own connection: a connection made for the destination would, for a queue whose device is itself
// an IPP printer, be asked about the device's resource, which the scheduler does not know.
struct Dest {
    cups_dest_t* dest = nullptr;
    http_t* http = CUPS_HTTP_DEFAULT;
    cups_dinfo_t* info = nullptr;
    const char* resource = "/";
    ~Dest() {
        if (info) cupsFreeDestInfo(info);
        if (dest) cupsFreeDests(1, dest);
    }
};

struct Options {
    int count = 0;
    cups_option_t* list = nullptr;
    ~Options() { cupsFreeOptions(count, list); }
    void add(const char* name, const std::string& value) { count = cupsAddOption(name, value.c_str(), count, &list); }
};

void logService(const char* what) { std::fprintf(stderr, "打印失败: %s: %s\n", what, cupsLastErrorString()); }

std::string pageRangesText(const std::vector<std::pair<int, int>>& ranges) {
    std::string out;
    for (const auto& [from, to] : ranges) {
        if (!out.empty()) out += ',';
        out += std::to_string(from) + '-' + std::to_string(to);
    }
    return out;
}

bool supports(Dest& d, const char* option, const char* value) {
    return cupsCheckDestSupported(d.http, d.dest, d.info, option, value) != 0;
}

// The first reason of a printer or a job that says something (not "none"), else "".
std::string firstReason(ipp_t* response, const char* attribute) {
    ipp_attribute_t* reasons = ippFindAttribute(response, attribute, IPP_TAG_KEYWORD);
    for (int i = 0; reasons && i < ippGetCount(reasons); ++i) {
        const char* r = ippGetString(reasons, i, nullptr);
        if (r && std::strcmp(r, "none") != 0 && std::strncmp(r, "job-", 4) != 0) return r;
    }
    return "";
}

ipp_t* request(Dest& d, ipp_op_t op, int jobId, const std::vector<const char*>& attributes) {
    ipp_t* req = ippNewRequest(op);
    const char* uri = cupsGetOption("printer-uri-supported", d.dest->num_options, d.dest->options);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri ? uri : "");
    if (jobId > 0) ippAddInteger(req, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobId);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddStrings(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", int(attributes.size()), nullptr,
                  attributes.data());
    return cupsDoRequest(d.http, req, d.resource);
}

// A printer that is stopped, with its reason; "" while it prints or waits for work.
std::string stoppedPrinter(Dest& d) {
    ipp_t* response = request(d, IPP_OP_GET_PRINTER_ATTRIBUTES, 0,
                              {"printer-state", "printer-state-reasons", "printer-state-message"});
    if (!response) return "";
    std::string why;
    if (ippGetInteger(ippFindAttribute(response, "printer-state", IPP_TAG_ENUM), 0) == IPP_PSTATE_STOPPED) {
        const std::string reason = firstReason(response, "printer-state-reasons");
        const char* message = ippGetString(ippFindAttribute(response, "printer-state-message", IPP_TAG_TEXT), 0, nullptr);
        std::fprintf(stderr, "打印失败: printer stopped: %s %s\n", reason.c_str(), message ? message : "");
        why = cupsReasonText(reason.empty() ? "paused" : reason);
    }
    ippDelete(response);
    return why;
}

Error cancelAndFail(Dest& d, int jobId, const std::string& why) {
    if (jobId > 0) cupsCancelDestJob(d.http, d.dest, jobId);
    return Error(why);
}

// Follows the job until the printer has it.
Result<CupsOutcome> follow(Dest& d, int jobId, const std::function<bool()>& cancelled) {
    const auto pendingSince = std::chrono::steady_clock::now();
    for (;;) {
        if (cancelled()) {
            cupsCancelDestJob(d.http, d.dest, jobId);
            return CupsOutcome::Cancelled;
        }
        ipp_t* response = request(d, IPP_OP_GET_JOB_ATTRIBUTES, jobId, {"job-state", "job-state-reasons"});
        if (!response) {
            logService("Get-Job-Attributes");
            return Error(cupsStatusText(cupsLastError()));
        }
        const int state = ippGetInteger(ippFindAttribute(response, "job-state", IPP_TAG_ENUM), 0);
        const std::string reason = firstReason(response, "job-state-reasons");
        ippDelete(response);
        switch (state) {
        case IPP_JSTATE_PROCESSING:
        case IPP_JSTATE_COMPLETED:
            return CupsOutcome::Sent;
        case IPP_JSTATE_CANCELED:
        case IPP_JSTATE_ABORTED:
            std::fprintf(stderr, "打印失败: job %d ended: %s\n", jobId, reason.c_str());
            return Error(cupsReasonText(reason));
        case IPP_JSTATE_STOPPED: {
            const std::string printer = stoppedPrinter(d);
            return cancelAndFail(d, jobId, printer.empty() ? cupsReasonText(reason) : printer);
        }
        default:  // pending or held
            if (const std::string printer = stoppedPrinter(d); !printer.empty()) return cancelAndFail(d, jobId, printer);
            if (state == IPP_JSTATE_HELD) {
                std::fprintf(stderr, "打印失败: job %d held: %s\n", jobId, reason.c_str());
                return cancelAndFail(d, jobId, cupsReasonText(reason.empty() ? "job-held" : reason));
            }
            if (std::chrono::steady_clock::now() - pendingSince > kPendingLimit) return CupsOutcome::Sent;
        }
        std::this_thread::sleep_for(kPoll);
    }
}

}  // namespace

std::string cupsStatusText(int status) {
    const char* text = nullptr;
    switch (ipp_status_t(status)) {
    case IPP_STATUS_ERROR_NOT_FOUND: text = "找不到这台打印机"; break;
    case IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS: text = "打印机暂不接受打印作业"; break;
    case IPP_STATUS_ERROR_FORBIDDEN:
    case IPP_STATUS_ERROR_NOT_AUTHORIZED:
    case IPP_STATUS_ERROR_NOT_AUTHENTICATED:
    case IPP_STATUS_ERROR_CUPS_AUTHENTICATION_CANCELED: text = "没有使用这台打印机的权限"; break;
    case IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED: text = "打印机不支持这种文档格式"; break;
    case IPP_STATUS_ERROR_REQUEST_ENTITY: text = "文档过大，打印机无法接收"; break;
    case IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES:
    case IPP_STATUS_ERROR_CONFLICTING: text = "打印机不支持所选的打印设置"; break;
    case IPP_STATUS_ERROR_BUSY: text = "打印机正忙，请稍后再试"; break;
    case IPP_STATUS_ERROR_SERVICE_UNAVAILABLE:
    case IPP_STATUS_ERROR_TEMPORARY: text = "打印服务暂时不可用"; break;
    case IPP_STATUS_ERROR_DEVICE: text = "打印机设备出错"; break;
    case IPP_STATUS_ERROR_TIMEOUT: text = "连接打印机超时"; break;
    case IPP_STATUS_ERROR_PRINTER_IS_DEACTIVATED: text = "打印机已停用"; break;
    case IPP_STATUS_ERROR_INTERNAL: text = "打印服务内部错误"; break;
    default: text = "打印服务拒绝了打印作业"; break;
    }
    return std::string("打印失败：") + text;
}

std::string cupsReasonText(const std::string& keyword) {
    std::string k = keyword;
    for (const char* suffix : {"-error", "-warning", "-report"}) {
        const size_t n = std::strlen(suffix);
        if (k.size() > n && k.compare(k.size() - n, n, suffix) == 0) k.resize(k.size() - n);
    }
    static const std::pair<const char*, const char*> texts[] = {
        {"paused", "打印机已暂停"},
        {"offline", "打印机离线"},
        {"shutdown", "打印机已关机"},
        {"media-empty", "打印机缺纸"},
        {"media-needed", "打印机缺纸"},
        {"media-jam", "打印机卡纸"},
        {"toner-empty", "墨粉已用完"},
        {"marker-supply-empty", "墨水或墨粉已用完"},
        {"door-open", "打印机的门未关好"},
        {"cover-open", "打印机的盖板未关好"},
        {"output-area-full", "出纸盒已满"},
        {"spool-area-full", "打印服务的存储空间已满"},
        {"connecting-to-device", "无法连接打印机"},
        {"timed-out", "连接打印机超时"},
        {"stopped-partly", "打印机部分功能已停止"},
        {"cups-missing-filter", "缺少这台打印机的驱动程序"},
        {"cups-insecure-filter", "缺少这台打印机的驱动程序"},
        {"document-format-error", "打印机无法处理这份文档"},
        {"document-unprintable", "打印机无法处理这份文档"},
        {"unsupported-document-format", "打印机不支持这种文档格式"},
        {"document-access-error", "打印机无法读取文档"},
        {"aborted-by-system", "打印服务中止了作业"},
        {"canceled-at-device", "作业已在打印机上取消"},
        {"canceled-by-operator", "作业已被管理员取消"},
        {"canceled-by-user", "作业已被取消"},
        {"job-held", "作业被暂缓，等待放行"},
        {"cups-held-for-authentication", "打印机要求登录后才能打印"},
        {"printer-stopped", "打印机已暂停"},
    };
    for (const auto& [name, text] : texts)
        if (k == name) return std::string("打印失败：") + text;
    return "打印失败：打印机报告了错误";
}

Result<CupsOutcome> printThroughCups(const std::string& pdf, const CupsJobOptions& options,
                                     const std::function<bool()>& cancelled) {
    Dest d;
    if (!options.destination.empty()) d.dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, options.destination.c_str(), nullptr);
    // No printer named (Qt names none it does not know), gone since the dialog listed it, or no
    // scheduler: Qt's own engine would end such a job quietly, printed nowhere.
    if (!d.dest) {
        logService("no such destination");
        return Error(cupsStatusText(IPP_STATUS_ERROR_NOT_FOUND));
    }
    d.info = cupsCopyDestInfo(d.http, d.dest);
    if (!d.info) {
        logService("Get-Printer-Attributes");
        return Error(cupsStatusText(cupsLastError()));
    }
    if (!supports(d, "document-format", CUPS_FORMAT_PDF)) return CupsOutcome::NotPdf;
    // Stopped before anything is sent: no job is left waiting to print once the printer resumes.
    if (const std::string why = stoppedPrinter(d); !why.empty()) return Error(why);

    Options o;
    o.add(CUPS_COPIES, std::to_string(std::max(1, options.copies)));
    if (options.copies > 1)
        o.add("multiple-document-handling",
              options.collate ? "separate-documents-collated-copies" : "separate-documents-uncollated-copies");
    o.add(CUPS_SIDES, options.sides == CupsJobOptions::Sides::LongEdge    ? CUPS_SIDES_TWO_SIDED_PORTRAIT
                      : options.sides == CupsJobOptions::Sides::ShortEdge ? CUPS_SIDES_TWO_SIDED_LANDSCAPE
                                                                          : CUPS_SIDES_ONE_SIDED);
    const char* colour = options.grey ? "monochrome" : "color";
    if (supports(d, "print-color-mode", colour)) o.add("print-color-mode", colour);
    o.add(CUPS_MEDIA, options.media.c_str());
    // The sheets are their paper's size already, each in its own orientation: nothing to fit or turn.
    o.add("print-scaling", "none");
    // The chosen pages as page-ranges, so that copies repeat the document the service holds once;
    // a destination without page-ranges gets them cut out here.
    std::string chosen;
    const std::string* document = &pdf;
    if (!options.pageRanges.empty()) {
        if (supports(d, "page-ranges", nullptr)) {
            o.add("page-ranges", pageRangesText(options.pageRanges));
        } else {
            Result<std::string> cut = selectPdfPages(pdf, options.pageRanges);
            if (!cut) {
                std::fprintf(stderr, "打印失败: %s\n", cut.error().message().c_str());
                return Error("打印失败");
            }
            chosen = std::move(*cut);
            document = &chosen;
        }
    }

    int jobId = 0;
    ipp_status_t status = cupsCreateDestJob(d.http, d.dest, d.info, &jobId, options.title.c_str(), o.count, o.list);
    if (status > IPP_STATUS_OK_CONFLICTING || jobId <= 0) {
        logService("Create-Job");
        return Error(cupsStatusText(status));
    }
    if (cupsStartDestDocument(d.http, d.dest, d.info, jobId, options.title.c_str(), CUPS_FORMAT_PDF, 0, nullptr, 1) !=
        HTTP_STATUS_CONTINUE) {
        logService("Send-Document");
        return cancelAndFail(d, jobId, cupsStatusText(cupsLastError()));
    }
    for (size_t at = 0; at < document->size(); at += kChunk) {
        // A cancel mid-document: finishing the request is what lets the service answer; the job is
        // cancelled right after, so nothing of it prints.
        if (cancelled()) {
            cupsFinishDestDocument(d.http, d.dest, d.info);
            cupsCancelDestJob(d.http, d.dest, jobId);
            return CupsOutcome::Cancelled;
        }
        if (cupsWriteRequestData(d.http, document->data() + at, std::min(kChunk, document->size() - at)) != HTTP_STATUS_CONTINUE) {
            logService("write");
            cupsFinishDestDocument(d.http, d.dest, d.info);
            return cancelAndFail(d, jobId, cupsStatusText(cupsLastError()));
        }
    }
    status = cupsFinishDestDocument(d.http, d.dest, d.info);
    if (status > IPP_STATUS_OK_CONFLICTING) {
        logService("Send-Document");
        return cancelAndFail(d, jobId, cupsStatusText(status));
    }
    return follow(d, jobId, cancelled);
}

}  // namespace tq
