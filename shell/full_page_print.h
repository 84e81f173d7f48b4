#pragma once
// Printing a PDF document at full page: every page on a whole sheet of A4 in its own orientation.
// The real printer and the end-to-end host's print-to-file share this; only the QPrinter they hand
// over differs.
#include <QByteArray>
#include <string>

#include "core/base/error.h"

class QPrinter;

namespace tq {

// Prints the pages of `pdf` chosen in the print dialog (all when none were chosen). A printer whose
// output is a PDF file gets the document itself, written whole: its pages stay vector and its
// text stays text. Any other printer gets every page drawn by sendPdfPages. An empty Error on
// success, "打印失败" otherwise. Any thread; it blocks until the printer has the whole job.
Error printPdfDocument(const std::string& pdf, QPrinter& printer);

// Draws every page of `pdf` onto `printer` at full page (A4 in the page's own orientation, no
// margins), rendered at the printer's resolution up to 600 dpi. Any thread.
Error sendPdfPages(const QByteArray& pdf, QPrinter& printer);

}  // namespace tq
