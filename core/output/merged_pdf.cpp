// The merged document: every sheet one vector page drawn from the plan's sources, written in
// memory; and the pages a print dialog chooses of it.
#include "core/output/merged_pdf.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include <qpdf/Constants.h>
#include <qpdf/Pl_String.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "core/base/digest.h"
#include "core/base/platform.h"
#include "core/output/geometry.h"
#include "core/output/images.h"
#include "core/output/sources.h"

namespace tq {

using namespace output;

namespace {

// The whole document, its streams compressed and its objects in object streams, written straight
// into the string (no second copy of a document that may hold hundreds of megabytes of scans).
std::string writtenToMemory(QPDF& pdf, const PDFVersion& minimumVersion) {
    std::string out;
    // The pipeline has no next stage and appends to `out`, so both have to stay alive until
    // write() has returned.
    Pl_String sink("merged document", nullptr, out);
    QPDFWriter writer(pdf);
    writer.setOutputPipeline(&sink);
    writer.setCompressStreams(true);
    writer.setObjectStreamMode(qpdf_o_generate);
    // A minimum only: qpdf may write a higher version, never a lower one than this.
    writer.setMinimumPDFVersion(minimumVersion);
    writer.write();
    return out;
}

// Optional content a source hides (off in its default configuration, or never printed) stays hidden:
// its groups, as copied with its pages, are declared in the merged document with those off.
void keepOptionalContent(QPDF& out, const std::vector<Source*>& sources) {
    // `groups` gathers the groups of all sources and `off` the subset to hide. Both refer to the
    // copies in `out`, not to the sources' own objects.
    QPDFObjectHandle groups = QPDFObjectHandle::newArray(), off = QPDFObjectHandle::newArray();
    for (const Source* s : sources) {
        // A source none of whose pages were copied has nothing on the sheets that its groups could
        // govern, so its groups are not copied either.
        if (!s->pdf || s->unreadable || s->copiedPages.empty()) continue;
        QPDFObjectHandle properties = s->pdf->getRoot().getKey("/OCProperties");
        if (!properties.isDictionary() || !properties.getKey("/OCGs").isArray()) continue;
        QPDFObjectHandle config = properties.getKey("/D");
        if (!config.isDictionary()) config = QPDFObjectHandle::newDictionary();
        std::set<QPDFObjGen> on, hidden;
        const auto collect = [](QPDFObjectHandle list, std::set<QPDFObjGen>& into) {
            if (!list.isArray()) return;
            // Groups are compared by object number and generation, which only an indirect object
            // has; direct entries are passed over. The numbers mean something only within one
            // file, so both sets are made anew for each source.
            for (QPDFObjectHandle item : list.aitems())
                if (item.isIndirect()) into.insert(item.getObjGen());
        };
        collect(config.getKey("/ON"), on);
        collect(config.getKey("/OFF"), hidden);
        const bool baseOff = config.getKey("/BaseState").isNameAndEquals("/OFF");
        for (QPDFObjectHandle group : properties.getKey("/OCGs").aitems()) {
            if (!group.isIndirect() || !group.isDictionary()) continue;
            QPDFObjectHandle print = group.getKey("/Usage");
            print = print.isDictionary() ? print.getKey("/Print") : QPDFObjectHandle::newNull();
            const bool neverPrinted = print.isDictionary() && print.getKey("/PrintState").isNameAndEquals("/OFF");
            // An entry in /OFF wins over one in /ON. With /BaseState /OFF, a group in neither list
            // is off and one in /ON is on, unless its print usage says /OFF, which hides it in
            // every case.
            const bool isOff = hidden.count(group.getObjGen()) || (baseOff && !on.count(group.getObjGen())) || neverPrinted;
            // qpdf remembers what it has copied from a source, so a group that came along with a
            // page yields the same object here. That identity ties the page's content to the entry
            // in /OFF; a second copy would switch nothing.
            QPDFObjectHandle copy = out.copyForeignObject(group);
            groups.appendItem(copy);
            if (isOff) off.appendItem(copy);
        }
    }
    // Without any groups the catalog gets no /OCProperties at all.
    if (groups.getArrayNItems() == 0) return;
    QPDFObjectHandle config = QPDFObjectHandle::newDictionary();
    config.replaceKey("/OFF", off);
    config.replaceKey("/Order", groups);
    QPDFObjectHandle properties = QPDFObjectHandle::newDictionary();
    properties.replaceKey("/OCGs", groups);
    properties.replaceKey("/D", config);
    out.getRoot().replaceKey("/OCProperties", properties);
}

// Works in stages: look the files up, open them, check page numbers, copy the pages, and only then
// draw. Whatever makes a file undrawable is thus known before the first sheet is made, and the
// caller gets either the list of files to send as pictures or a whole document.
Result<MergedPdf> buildOnThisThread(const MergedPlan& plan, const SourceLookup& lookup) {
    try {
        // Every file the plan names, in plan order, as the host holds it since the import.
        std::map<std::string, std::unique_ptr<Source>> sources;
        // The map owns the sources and finds them by id; this keeps the order of first mention,
        // which the map's sorting loses. The pointers stay valid as the map grows, since each
        // Source has its own allocation.
        std::vector<Source*> order;
        for (size_t i = 0; i < plan.sheets.size(); ++i) {
            for (size_t k = 0; k < plan.sheets[i].places.size(); ++k) {
                const MergedSlot& slot = plan.sheets[i].places[k];
                auto it = sources.find(slot.file);
                // A file named by several slots is looked up once, at its first slot.
                if (it == sources.end()) {
                    std::optional<InvoiceFileSource> info = lookup(slot.file);
                    // An id the lookup does not know is an error of the plan; a known file without
                    // bytes is refused with the reason it carries. Past these two checks `Bytes`
                    // can be dereferenced.
                    if (!info) return planError(slotName(i, k) + "的文件未知");
                    if (!info->Bytes) return Error(info->Refusal);
                    auto source = std::make_unique<Source>();
                    source->info = std::move(*info);
                    order.push_back(source.get());
                    it = sources.emplace(slot.file, std::move(source)).first;
                }
                // One slot without a picture is enough to mark the file. A file whose slots all
                // bring pictures is never opened, so it cannot fail the build by being damaged.
                if (!slot.image) it->second->drawn = true;
            }
        }
        for (Source* s : order) {
            const std::string& bytes = *s->info.Bytes;
            // The kind comes from the leading bytes, not from the file's name. Whatever is neither
            // PNG nor JPEG counts as PDF, and openPDF decides whether it is one.
            s->kind = isPNG(bytes) ? SourceKind::PNG : isJPEG(bytes) ? SourceKind::JPEG : SourceKind::PDF;
        }

        QPDF out;
        out.emptyPDF();
        PDFVersion version(1, 5);  // object streams

        // What the host cannot draw itself: PDF files qpdf cannot read or copy from, and images that
        // do not decode.
        for (Source* s : order) {
            if (!s->drawn) continue;
            if (s->kind == SourceKind::PDF) {
                s->unreadable = !openPDF(*s);
                // The result declares at least the highest version among its sources: with files
                // of 1.4 and 1.7 the starting 1.5 becomes 1.7.
                if (!s->unreadable) version.updateIfGreater(s->pdf->getVersionAsPDFVersion());
            } else {
                s->unreadable = !sourceImage(out, *s);
            }
        }
        for (size_t i = 0; i < plan.sheets.size(); ++i) {
            for (size_t k = 0; k < plan.sheets[i].places.size(); ++k) {
                const MergedSlot& slot = plan.sheets[i].places[k];
                const Source& s = *sources.at(slot.file);
                // An unreadable file has no page count to check against, and a slot with its own
                // picture does not use the file's pages.
                if (slot.image || s.unreadable) continue;
                // A picture counts as one page, so page 2 of a JPEG is refused just as page 4 of a
                // three-page PDF is.
                const size_t pages = s.kind == SourceKind::PDF ? s.pages.size() : 1;
                if (static_cast<size_t>(slot.page) > pages)
                    return planError(slotName(i, k) + "的页码超出《" + sourceName(s.info) + "》的页数（共" +
                                     std::to_string(pages) + "页）");
            }
        }
        // Each page is copied once before any drawing, because damage may only show while copying.
        // Left to the drawing loop, such a failure would end the build instead of asking for
        // pictures of that one file.
        for (const MergedSheet& sheet : plan.sheets) {
            for (const MergedSlot& slot : sheet.places) {
                Source& s = *sources.at(slot.file);
                if (slot.image || s.unreadable || s.kind != SourceKind::PDF) continue;
                try {
                    copyPage(out, s, slot.page);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "合并PDF: 无法复制《%s》第%d页: %s\n", s.info.Name.c_str(), slot.page, e.what());
                    // One page that fails makes the whole file unreadable: its later slots are
                    // skipped here and pictures are asked for the file, not for the page.
                    s.unreadable = true;
                }
            }
        }
        std::vector<std::string> needImages;
        // Walking `order` names each file once, in plan order, even when several of its slots need
        // a picture.
        for (Source* s : order) {
            if (s->drawn && s->unreadable) needImages.push_back(s->info.ID);
        }
        // Nothing is drawn or written in this case; `bytes` stays empty. From here on every slot
        // has either a picture of its own or a readable source.
        if (!needImages.empty()) return MergedPdf{std::move(needImages), {}};

        QPDFPageDocumentHelper outDoc(out);
        std::map<std::string, Drawable> sentImages;  // the page's renderings, by digest
        for (size_t i = 0; i < plan.sheets.size(); ++i) {
            const MergedSheet& sheet = plan.sheets[i];
            QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
            std::string content;
            for (size_t k = 0; k < sheet.places.size(); ++k) {
                const MergedSlot& slot = sheet.places[k];
                Source& s = *sources.at(slot.file);
                Drawable what;
                if (slot.image) {
                    // Keyed by content, so the same picture sent for several slots, on one sheet
                    // or on many, becomes a single image object in the document.
                    const std::string key = sha256Hex(*slot.image);
                    auto found = sentImages.find(key);
                    if (found == sentImages.end()) {
                        std::optional<Drawable> made = pngDrawable(out, slot.image);
                        // Reading the plan checked only the PNG signature, so a picture with a
                        // broken header or body can still be refused here.
                        if (!made) return planError(slotName(i, k) + "的图片无效");
                        found = sentImages.emplace(key, *made).first;
                    }
                    what = found->second;
                } else if (s.kind == SourceKind::PDF) {
                    what = copyPage(out, s, slot.page);
                } else {
                    what = *s.image;
                }
                // Names count from /X0 within a sheet. They may repeat on the next one because
                // each page has its own resource dictionary.
                const std::string name = "/X" + std::to_string(k);
                xobjects.replaceKey(name, what.xobject);
                // q and Q keep the slot's matrix to itself; without them it would multiply into
                // the placement of the next slot.
                content += "q " + cm(placement(what, slot, sheet.height)) + " " + name + " Do Q\n";
            }
            // Lines come after the slots in the content stream and so lie on top of them.
            if (!sheet.lines.empty()) {
                const auto& c = sheet.lineColor;
                content += "q " + num(sheet.lineWidth) + " w 0 J " + num(c[0]) + " " + num(c[1]) + " " + num(c[2]) + " RG\n";
                for (const MergedLine& l : sheet.lines) {
                    // The plan measures y downwards from the top, PDF upwards from the bottom: on
                    // a sheet 842 high, y 100 becomes 742.
                    content += num(l.x1) + " " + num(sheet.height - l.y1) + " m " + num(l.x2) + " " +
                               num(sheet.height - l.y2) + " l S\n";
                }
                content += "Q\n";
            }

            QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
            resources.replaceKey("/XObject", xobjects);
            // The page tree refers to pages by reference, so the page has to be an indirect object
            // of `out` before it is added.
            QPDFObjectHandle page = out.makeIndirectObject(QPDFObjectHandle::newDictionary());
            page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
            page.replaceKey("/MediaBox", QPDFObjectHandle::newFromRectangle({0, 0, sheet.width, sheet.height}));
            page.replaceKey("/Resources", resources);
            page.replaceKey("/Contents", out.newStream(content));
            // false appends at the end, which keeps the pages in sheet order.
            outDoc.addPage(QPDFPageObjectHelper(page), false);
        }

        // Has to follow the copying of the pages, which fills `copiedPages`, and precede the
        // writing.
        keepOptionalContent(out, order);
        MergedPdf result;
        result.bytes = writtenToMemory(out, version);
        return result;
    } catch (const std::bad_alloc&) {
        // Caught ahead of std::exception, its base class, so that running out of memory is not
        // reported as bad file content.
        return Error("生成合并PDF失败: 内存不足");
    } catch (const std::exception& e) {
        // The engine's words are English: they go to the log, the user gets the Chinese reason.
        std::fprintf(stderr, "生成合并PDF失败: %s\n", e.what());
        return Error("生成合并PDF失败: 文件内容无法写出");
    }
}

// qpdf recurses over a file's structure as deep as it is nested: room for far more than the
// nesting allowed, whatever thread the call comes on.
constexpr size_t kBuildStack = 256u << 20;

}  // namespace

Result<MergedPdf> buildMergedPdf(const MergedPlan& plan, const SourceLookup& lookup) {
    std::optional<Result<MergedPdf>> result;
    // The stack is 256 << 20 bytes, 256 MiB. The lambda borrows the arguments and `result` by
    // reference, so the work has to be over when runWithStack returns. Standard exceptions are
    // turned into an Error inside buildOnThisThread and do not leave that thread.
    const bool ran = runWithStack(kBuildStack, [&] { result.emplace(buildOnThisThread(plan, lookup)); });
    if (!ran) return Error("生成合并PDF失败: 无法启动工作线程");
    return std::move(*result);
}

Result<std::string> selectPdfPages(const std::string& pdf, const std::vector<std::pair<int, int>>& ranges) {
    if (ranges.empty()) return pdf;
    try {
        QPDF in;
        // qpdf reads from the caller's buffer without copying it, so `pdf` has to outlive `in`.
        in.processMemoryFile("document", pdf.data(), pdf.size());
        QPDFPageDocumentHelper doc(in);
        std::vector<QPDFPageObjectHelper> pages = doc.getAllPages();
        std::vector<bool> keep(pages.size(), false);
        for (const auto& [from, to] : ranges) {
            // Ranges are clipped to the document: of 5 pages, 4 to 9 keeps indices 3 and 4. A
            // reversed range keeps nothing, overlapping ones set the same flag twice. The long
            // long counter cannot overflow even when `to` is the largest int.
            for (long long p = std::max(from, 1); p <= std::min<long long>(to, pages.size()); ++p) keep[p - 1] = true;
        }
        // Checked before removing anything, so a document without pages is never written.
        if (std::find(keep.begin(), keep.end(), true) == keep.end()) return Error("所选页不在文档中");
        // `pages` is a list taken beforehand, so its indices still match `keep` while pages leave
        // the document.
        for (size_t i = pages.size(); i-- > 0;) {
            if (!keep[i]) doc.removePage(pages[i]);
        }
        return writtenToMemory(in, in.getVersionAsPDFVersion());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "读取PDF失败: %s\n", e.what());
        return Error("读取PDF失败: 文件内容无法读取");
    }
}

std::vector<uint64_t> pageImageSamples(std::string_view pdf) {
    try {
        QPDF in;
        in.setSuppressWarnings(true);
        in.processMemoryFile("document", pdf.data(), pdf.size());
        std::vector<uint64_t> samples;
        for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(in).getAllPages()) {
            uint64_t sum = 0;
            std::set<QPDFObjGen> seen;
            // The attribute lookup also finds resources inherited from the page tree. The list
            // serves as a stack, so nested forms lengthen it instead of deepening the calls.
            std::vector<QPDFObjectHandle> resources{page.getAttribute("/Resources", false)};
            while (!resources.empty()) {
                QPDFObjectHandle res = resources.back();
                resources.pop_back();
                QPDFObjectHandle xobjects = res.isDictionary() ? res.getKey("/XObject") : QPDFObjectHandle::newNull();
                if (!xobjects.isDictionary()) continue;
                for (auto& [name, x] : xobjects.ditems()) {
                    // `seen` covers forms as well as images: it counts a shared image once and
                    // also ends the walk when a form contains itself.
                    if (!x.isStream() || (x.isIndirect() && !seen.insert(x.getObjGen()).second)) continue;
                    QPDFObjectHandle dict = x.getDict();
                    if (dict.getKey("/Subtype").isNameAndEquals("/Image")) {
                        QPDFObjectHandle w = dict.getKey("/Width"), h = dict.getKey("/Height");
                        // Widened to 64 bits before multiplying; an image of 2480 by 3508 adds
                        // 8699840.
                        if (w.isInteger() && h.isInteger() && w.getIntValue() > 0 && h.getIntValue() > 0)
                            sum += uint64_t(w.getIntValue()) * uint64_t(h.getIntValue());
                    } else if (dict.getKey("/Subtype").isNameAndEquals("/Form")) {
                        // A form without resources pushes a null, which the dictionary test above
                        // turns into nothing to add.
                        resources.push_back(dict.getKey("/Resources"));
                    }
                }
            }
            // A page without images gets 0, so the entries line up with the page indices.
            samples.push_back(sum);
        }
        return samples;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "读取PDF失败: %s\n", e.what());
        // A failure on a later page also drops the sums already made; the result covers all pages
        // or none.
        return {};
    }
}

}  // namespace tq
