"""The Dask cluster the tiles run on, a local one or one reached by its
scheduler's address, and what a run leaves to remove when it fails or is
stopped."""

import ctypes
import logging
import os
import shutil
import signal
import tempfile
import time

from .._surfrecon import Error

# The signals that end a run, as the surfrecon program's. Those a terminal
# sends its whole foreground group (Ctrl-C, Ctrl-\, its hanging up) the
# workers ignore, so that the driver alone answers them.
STOPPING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)
TERMINAL_SIGNALS = (signal.SIGINT, signal.SIGQUIT, signal.SIGHUP)

# How long the driver waits, as it stops, for what it killed of a local
# cluster to be gone.
ENDING_SECONDS = 5

# At most this many local workers for each processor the driver may use:
# each tile's run takes a processor of its own, and a worker costs memory.
MOST_WORKERS_PER_PROCESSOR = 4


def usable_processors():
    return len(os.sched_getaffinity(0))


class TerminalSignalsIgnored:
    """A worker plugin: the signals a terminal sends its whole group are the
    driver's to answer, which stops the workers itself; a worker would die
    of them, tracebacks on stderr."""

    name = "surfrecon-terminal-signals-ignored"

    def setup(self, worker):
        for number in TERMINAL_SIGNALS:
            signal.signal(number, signal.SIG_IGN)
        # Started while the driver held them, a local worker holds them all
        # too: SIGTERM, by which its nanny may end it, must reach it.
        signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGTERM])


def start_resource_tracker():
    """Starts multiprocessing's resource tracker, which the local cluster
    uses, deaf to the terminal's signals: killed by a hang-up meant for the
    driver, it would be started again with warnings on stderr."""
    from multiprocessing import resource_tracker
    previous = {number: signal.getsignal(number) for number in TERMINAL_SIGNALS}
    for number in TERMINAL_SIGNALS:
        signal.signal(number, signal.SIG_IGN)
    try:
        resource_tracker.ensure_running()
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


class Unreachable(Error):
    """The scheduler given cannot be reached."""


def start_client(scheduler, workers, leftovers):
    """Reaches the cluster at `scheduler`, or starts `workers` local ones,
    into `leftovers`. Returns the count of workers."""
    from dask.distributed import Client
    if scheduler:
        try:
            leftovers.client = Client(scheduler, timeout="20s")
        except Exception as error:
            raise Unreachable(f"cannot reach the Dask scheduler at {scheduler} ({error}); "
                              "start it or give --workers") from None
        return max(1, len(leftovers.client.scheduler_info()["workers"]))
    start_resource_tracker()
    held = signal.pthread_sigmask(signal.SIG_BLOCK, STOPPING_SIGNALS)
    try:
        start_local_cluster(workers, leftovers)
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)
    return workers


def start_local_cluster(workers, leftovers):
    """Starts the local cluster, the stopping signals held meanwhile: a
    cluster half started cannot be closed, and workers started while they
    are held hold them too, so that a terminal's Ctrl-C is the driver's
    alone from their first moment. Their own files go in a temporary folder
    that leaves with them."""
    from dask.distributed import Client, LocalCluster
    adopt_orphans()
    leftovers.local = True
    space = leftovers.add(tempfile.mkdtemp(prefix="surfrecon-tiles-"))
    # The scheduler serves HTTP even without its dashboard, on 8787 unless
    # told otherwise, and warns on stderr where another cluster (a second
    # run on this machine) holds that port: a free port of the system's
    # choosing, and no dashboard.
    leftovers.cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                     dashboard_address=None, silence_logs=logging.ERROR, local_directory=space,
                                     scheduler_kwargs={"dashboard": False, "dashboard_address": ":0"})
    leftovers.client = Client(leftovers.cluster)
    leftovers.client.register_worker_plugin(TerminalSignalsIgnored())


class Stopped(BaseException):
    """A stopping signal came: the run ends as on a failure, its work removed."""

    def __init__(self, number):
        super().__init__(number)
        self.number = number


class Leftovers:
    """What a run has made that must not outlive it when it fails or is
    stopped: the cluster, the tasks on it, its files and folders. Removed
    once, whatever else comes meanwhile."""

    def __init__(self):
        self.stopping = False
        self.signalled = None
        self.paths = []
        self.client = self.cluster = None
        self.local = False

    def go_on(self):
        """Raises Stopped where a signal came whose Stopped was swallowed
        on the way (a library's catch-all, a finaliser's)."""
        if self.signalled is not None:
            raise Stopped(self.signalled)

    def add(self, path):
        self.paths.append(path)
        return path

    def remove(self):
        self.stopping = True
        for number in STOPPING_SIGNALS:
            signal.signal(number, signal.SIG_IGN)
        self.close_cluster()
        self.end_local_processes()
        for path in reversed(self.paths):
            remove_path(path)
        self.paths = []

    def end_local_processes(self):
        """Ends what is left of a local cluster below this process: a
        worker its nanny has not yet ended, a tile's process whose worker
        went first (this process takes in such orphans)."""
        if not self.local:
            return
        deadline = time.monotonic() + ENDING_SECONDS
        while time.monotonic() < deadline:
            reap_children()
            left = descendants(os.getpid())
            if not left:
                return
            for pid in left:
                quietly(lambda: os.kill(pid, signal.SIGKILL))
            time.sleep(0.02)

    def close_cluster(self):
        client, cluster, self.client, self.cluster = self.client, self.cluster, None, None
        if client is not None:
            # The tasks go with the client on a cluster reached by address,
            # which is not this run's to close.
            quietly(lambda: client.cancel(list(client.futures.values())) if client.futures else None)
            quietly(client.close)
        if cluster is not None:
            quietly(cluster.close)


def adopt_orphans():
    """Makes this process the one the local workers' orphans go to: a tile's
    process whose worker ended under it is still found, and ended, here."""
    PR_SET_CHILD_SUBREAPER = 36
    quietly(lambda: ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0))


def reap_children():
    try:
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    except ChildProcessError:
        pass


def descendants(root):
    """The process ids below process `root`, not yet ended."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if fields[0] != b"Z":
            children.setdefault(int(fields[1]), []).append(int(entry))
    below, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), ()):
            below.append(child)
            todo.append(child)
    return below


def quietly(action):
    """Does `action`, for a cleanup that must go on past what fails in it."""
    try:
        action()
    except Exception:
        pass


def remove_path(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    elif os.path.lexists(path):
        quietly(lambda: os.remove(path))


def raise_on_stopping_signals(leftovers):
    def stop(number, frame):
        if not leftovers.stopping:
            leftovers.stopping = True
            leftovers.signalled = number
            raise Stopped(number)

    for number in STOPPING_SIGNALS:
        # A signal the run was started to ignore (SIGHUP under nohup) stays ignored.
        if signal.getsignal(number) != signal.SIG_IGN:
            signal.signal(number, stop)
