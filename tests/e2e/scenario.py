"""What most scenarios share: a product key with a ZivIdoPath, full tracing to a log file, and
one run of the tool whose records are read back."""

from machines import BACKUP_KEY, PRODUCT_KEY, parse_trace

LOG = r"C:\logs\trace.log"
FULL_TRACE = f"Level=3\r\nDestination=2\r\nTimeDateFormat=0\r\nLogFile={LOG}\r\n"


def product(ziv_ido_path=r"D:\Data\X7Y8\Zivido", **values):
    return {PRODUCT_KEY: {"ZivIdoPath": ziv_ido_path, **values}}


def without_header(records):
    """The records after the run's header, which tells the version, account and settings."""
    return [r for r in records if r[1] != "TraceHeader"]


def run(machine, *args, registry=None, settings=FULL_TRACE):
    """Runs the tool once; returns its records (level, operation, message) after the header."""
    machine.seed_registry(product() if registry is None else registry)
    machine.settings(settings)
    result = machine.run(*args)
    assert result.returncode == 0
    log = machine.path(LOG)
    return without_header(parse_trace(machine.read_log(LOG))) if log.exists() else []


def make_tree(root, files):
    """{relative path with "/": bytes of a file, or None for a folder} under root."""
    root.mkdir(parents=True, exist_ok=True)
    for name, data in files.items():
        path = root.joinpath(*name.split("/"))
        if data is None:
            path.mkdir(parents=True, exist_ok=True)
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)


def messages(records, operation=None):
    return [m for _, op, m in records if operation in (None, op)]


__all__ = ["BACKUP_KEY", "PRODUCT_KEY", "LOG", "FULL_TRACE", "product", "run", "make_tree",
           "messages", "without_header"]
