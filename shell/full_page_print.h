#pragma once
// Printing a PDF document at full page: every page on a whole sheet of A4 in its own orientation.
// The real printer and the end-to-end host's print-to-file share this; only the QPrinter they hand
// over differs.
#include <QByteArray>
#include <functional>
#include <string>

#include "core/base/error.h"

class QPrinter;

namespace tq {

// What a print tells and asks while it runs. Both are called on the printing thread.
struct PrintWatch {
    // Asked between bands and while a CUPS job is followed: true aborts the job, nothing of it prints.
    std::function<bool()> cancelled = [] { return false; };
    // Pages handed to the printer so far of all (raster path), or (0, 0) once a CUPS job is on its way.
    std::function<void(int sent, int total)> progress = [](int, int) {};
};

// Prints the pages of `pdf` chosen in the print dialog (all when none were chosen). A printer whose
// output is a PDF file gets the document itself, written whole: its pages stay vector and its
// text stays text. A CUPS destination that takes PDF gets the document itself as the job, the
// dialog's choices as its attributes (shell/cups_print.h). Any other printer gets every page drawn
// by sendPdfPages. An empty Error on success or cancel, "打印失败" (or "打印失败：" and the print
// service's reason) otherwise. Any thread but the GUI's; it blocks until the printer has the job.
Error printPdfDocument(const std::string& pdf, QPrinter& printer, const PrintWatch& watch = {});

// Draws every page of `pdf` onto `printer` at full page (A4 in the page's own orientation, no
// margins), rendered at the printer's resolution up to 600 dpi (a printer set to grey prints them
// grey), the next band rendered on a second thread while the current one is sent. A cancel aborts
// the job and is no error. Any thread.
Error sendPdfPages(const QByteArray& pdf, QPrinter& printer, const PrintWatch& watch = {});

}  // namespace tq
