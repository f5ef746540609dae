"""reproducible_zip.py ZIP FOLDER NAME...: zips the named files of FOLDER in the order given, with
nothing of the build machine in the archive (no file times, owners or permissions), so that the
same files always give the same zip."""

import pathlib
import sys
import zipfile

ENTRY_TIME = (1980, 1, 1, 0, 0, 0)  # the earliest time a zip entry can carry
FILE_MODE = 0o100644


def main(zip_path, folder, *names):
    with zipfile.ZipFile(zip_path + ".part", "w") as archive:
        for name in names:
            entry = zipfile.ZipInfo(name, date_time=ENTRY_TIME)
            entry.create_system = 3  # Unix, so that the mode below is read
            entry.external_attr = FILE_MODE << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(entry, (pathlib.Path(folder) / name).read_bytes(), compresslevel=9)
    pathlib.Path(zip_path + ".part").replace(zip_path)


if __name__ == "__main__":
    main(*sys.argv[1:])
