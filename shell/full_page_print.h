#pragma once
// Printing the page at full page: the engine lays the page out for print into PDF data (its @page
// rules decide each page's size), and each of those pages is drawn onto the whole sheet of paper in
// its own orientation. The real printer and the end-to-end host's print-to-file share this; only the
// QPrinter they hand over differs.
#include <QByteArray>
#include <functional>
#include <memory>

#include "clientlib/auth/error.h"

class QPrinter;
class QWebEngineView;

namespace tq {

// Runs on the GUI thread; `done` is called there once the printer has the whole job (an empty Error
// on success, "打印失败" otherwise). The pages are drawn on a thread of their own so the window keeps
// answering while a long list prints.
void printFullPage(QWebEngineView* view, std::unique_ptr<QPrinter> printer, std::function<void(Error)> done);

// Draws every page of `pdf` onto `printer` at full page (A4 in the page's own orientation, no
// margins), rendered at the printer's resolution up to 600 dpi. Any thread.
Error sendPdfPages(const QByteArray& pdf, QPrinter& printer);

}  // namespace tq
