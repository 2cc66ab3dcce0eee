#!/usr/bin/env bash
# Makes the archives of ZipReaderTest with the real tools (Debian zip, python3 zipfile): run it in an empty folder.
set -e
mkdir -p Pkg/weights
python3 -c "open('Pkg/model.onnx','w').write(''.join(f'frame {n}\n' for n in range(1000)))"
printf 'plain text\n' > Pkg/weights/notes.txt
touch -d '2024-03-01 12:00:00' Pkg Pkg/weights Pkg/model.onnx Pkg/weights/notes.txt
zip -q -X -r zip-plain.zip Pkg
zip -q -r zip-extra.zip Pkg
zip -q -r - Pkg | cat > zip-streamed.zip
zip -q -fz -r zip-zip64.zip Pkg
python3 - <<'PY' | cat > python-streamed.zip
import sys, zipfile
with zipfile.ZipFile(sys.stdout.buffer, 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('Pkg/', b'')
    z.writestr('Pkg/weights/notes.txt', b'plain text\n')
    with z.open('Pkg/model.onnx', 'w', force_zip64=True) as f:
        f.write(open('Pkg/model.onnx', 'rb').read())
PY
python3 - <<'PY'
import zipfile
with zipfile.ZipFile('python-zip64.zip', 'w', zipfile.ZIP_DEFLATED, allowZip64=True) as z:
    z.comment = b'made by zipfile'
    z.write('Pkg')
    z.write('Pkg/weights/notes.txt', compress_type=zipfile.ZIP_STORED)
    with z.open('Pkg/model.onnx', 'w', force_zip64=True) as f:
        f.write(open('Pkg/model.onnx', 'rb').read())
PY
