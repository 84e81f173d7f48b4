// One invoice, one row: the platform hands out each invoice as PDF, OFD and XML under the same
// number. Files of different formats that carry the same invoice number join one record, printed
// from the PDF, else the OFD, else a picture; an XML only adds its data. A file whose pages could
// not be read (its own data named the invoice) prints nothing: any partner that draws is printed
// instead, and a row of such files alone shows why. The same format twice stays two rows, which
// the list flags as duplicates.

// Which file of a group the row shows and prints: the lower, the better.
const PRINT_RANK = { pdf: 0, ofd: 1, image: 2 };
const FAILED_TO_DRAW = 3;
const DATA_ONLY = 6;
// The fields a joined file fills when the row's own file left them empty.
const FIELDS = ['invoiceType', 'invoiceCode', 'invoiceDate', 'invoiceAmount', 'invoiceCheckCode'];

const text = (value) => String(value ?? '').trim();
// A file drawn after every file that draws; one of data alone last, so that a row of a file that
// failed keeps that file and its reason.
const rank = (file) => {
  if (file.format === 'xml') return DATA_ONLY;
  return (PRINT_RANK[file.format] ?? PRINT_RANK.image) + (file.previewStatus === 'failed' ? FAILED_TO_DRAW : 0);
};
const isEmpty = (value) => value === null || value === undefined || text(value) === '';

// The formats of a record and of the files joined into it.
export function formatsOf(record) {
  return [record.format, ...(record.companions ?? []).map((file) => file.format)];
}

// Every host file id a record holds: its own and its joined files'.
export function heldFileIds(record) {
  return [record.fileId, ...(record.companions ?? []).map((file) => file.fileId)].filter(Boolean);
}

// The listed record `record` joins under `number`: recognised, of the same number, in none of its
// formats; of several, the one that prints best, so that the row kept is the same whether or not
// the file was read first. Undefined when none.
function partnerOf(files, record, number) {
  if (!number) return undefined;
  const mine = formatsOf(record);
  return files.filter((other) => other !== record
    && other.recognitionStatus === 'ready'
    && text(other.invoiceNumber) === number
    && !formatsOf(other).some((format) => mine.includes(format)))
    .reduce((best, other) => (best && rank(best) <= rank(other) ? best : other), undefined);
}

// The listed record a file whose own data names its invoice would join as the lesser file: the
// partner it joins, printed from a better format. Such a file is never shown or printed, so it
// needs no reading at all (the platform's OFD beside its PDF); null when none.
export function betterPartner(files, record) {
  const partner = partnerOf(files, record, text(record.invoiceData?.invoiceNumber));
  return partner && rank(partner) < rank(record) ? partner : null;
}

// Joins `record`, just recognised, with its partner: the listed record of the same invoice number
// that has none of its formats. Returns the list with one of the two gone (the better printable one
// kept, at the place of the earlier row) and which one went, or null when nothing joins.
export function joinSameInvoice(files, record) {
  if (record.recognitionStatus !== 'ready') return null;
  const partner = partnerOf(files, record, text(record.invoiceNumber));
  if (!partner) return null;

  const [kept, folded] = rank(record) < rank(partner) ? [record, partner] : [partner, record];
  kept.companions = [
    ...(kept.companions ?? []),
    { name: folded.name, fileId: folded.fileId, format: folded.format },
    ...(folded.companions ?? []),
  ].sort((a, b) => rank(a) - rank(b));
  for (const field of FIELDS) {
    if (isEmpty(kept[field]) && !isEmpty(folded[field])) kept[field] = folded[field];
  }
  folded.companions = [];

  const at = Math.min(files.indexOf(kept), files.indexOf(folded));
  const list = files.filter((other) => other !== kept && other !== folded);
  list.splice(at, 0, kept);
  return { files: list, folded };
}
