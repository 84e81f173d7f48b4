#!/usr/bin/python3
# The bar the import and the merged PDF are measured against: what a plain native program does with
# the same files on one core, with nothing shown. Figures only, nothing asserted.
#
#   bench/native_bar.py qr DIR         every PDF in DIR: the top-left third of its first page drawn
#                                      at 144 dpi (PyMuPDF), then zxing-cpp
#   bench/native_bar.py photos DIR     every JPEG in DIR decoded at half size (Pillow's draft mode,
#                                      grey), then zxing-cpp
#   bench/native_bar.py merge DIR OUT  the PDFs in DIR, two to an A4 sheet, as a vector PDF
#                                      (PyMuPDF: each page shown in its half), written to OUT
#
# Prints one JSON line {"files": N, "read": N, "ms": T}.
import json
import os
import sys
import time

import fitz
import zxingcpp
from PIL import Image


def files_in(folder, extensions):
    return sorted(os.path.join(folder, name) for name in os.listdir(folder)
                  if os.path.splitext(name)[1].lower() in extensions)


def reads(image):
    return any(r.format == zxingcpp.BarcodeFormat.QRCode for r in zxingcpp.read_barcodes(image))


def read_pdf(path):
    with fitz.open(path) as doc:
        page = doc[0]
        r = page.rect
        third = fitz.Rect(r.x0, r.y0, r.x0 + r.width / 3, r.y0 + r.height / 3)
        pix = page.get_pixmap(dpi=144, clip=third, colorspace=fitz.csGRAY)
        return reads(Image.frombytes('L', (pix.width, pix.height), pix.samples))


def read_photo(path):
    with Image.open(path) as image:
        image.draft('L', (image.width // 2, image.height // 2))
        return reads(image.convert('L'))


def merge(paths, out):
    merged = fitz.open()
    width, height = fitz.paper_size('a4')
    for i in range(0, len(paths), 2):
        sheet = merged.new_page(width=width, height=height)
        for k, path in enumerate(paths[i:i + 2]):
            with fitz.open(path) as source:
                half = fitz.Rect(0, k * height / 2, width, (k + 1) * height / 2)
                sheet.show_pdf_page(half, source, 0)
    merged.save(out, garbage=1, deflate=True)


def main():
    mode, folder = sys.argv[1], sys.argv[2]
    files = files_in(folder, {'.jpg', '.jpeg'} if mode == 'photos' else {'.pdf'})
    start = time.perf_counter()
    if mode == 'qr':
        read = sum(1 for f in files if read_pdf(f))
    elif mode == 'photos':
        read = sum(1 for f in files if read_photo(f))
    elif mode == 'merge':
        merge(files, sys.argv[3])
        read = len(files)
    else:
        sys.exit(f'unknown mode {mode}')
    ms = (time.perf_counter() - start) * 1000
    print(json.dumps({'files': len(files), 'read': read, 'ms': round(ms, 1)}))


if __name__ == '__main__':
    main()
