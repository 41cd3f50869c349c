"""Editors that take turns on one configuration file, in both formats: many orvconf runs at once
keep every change they report, an editor killed in the middle of a save leaves the old file or the
new one and the next edit works, a save that fails (a full file system, a folder that cannot be
written) changes nothing, files planted beside the configuration are never written through, an
agent that reloads while editors save always reads a whole file, and a file far too large is
refused from its size. orvconf waits at most LOCK_WAIT seconds for its turn."""
import ctypes
import fcntl
import os
import random
import signal
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from orvtest import CONFIG_STATUS, PASSWORD, case, check, main, reload  # noqa: E402

LOCK_WAIT = 10
NOBODY = 65534
STRONG_MAGIC = b"\x89ORV\r\n\x1a\n"
FORMATS = ("classic", "strong")


# ---- running orvconf ----------------------------------------------------------------------------

def start(w, name, *args, user=None):
    """orvconf on the file NAME, without a terminal and not waited for (user: run as that uid)."""
    def become():
        os.setgid(user)
        os.setgroups([])
        os.setuid(user)
    return subprocess.Popen([w.orvconf_path(), "-f", w.path(name), "-z", PASSWORD, *args], cwd=w.dir,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True, preexec_fn=become if user is not None else None)


def finish(p, timeout=60):
    """(status, stdout, stderr) of a started orvconf; one that outlives `timeout` is killed."""
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        err += b"\n(killed after %d s)" % timeout
    return p.returncode, out.decode("latin-1"), err.decode("latin-1")


def orvconf(w, name, *args, input=None, user=None):
    if input is None:
        return finish(start(w, name, *args, user=user))
    r = subprocess.run([w.orvconf_path(), "-f", w.path(name), "-z", PASSWORD, *args], cwd=w.dir, input=input.encode(),
                       capture_output=True, timeout=60, start_new_session=True)
    return r.returncode, r.stdout.decode("latin-1"), r.stderr.decode("latin-1")


def edit(w, name, *args):
    status, out, err = orvconf(w, name, *args)
    check(status == 0 and err == "", "orvconf %s: %d %r" % (" ".join(args), status, err))
    return out


def insert(session, port=1000):
    return ["-session", "-insert", "-N", session, "-L", str(port), "-H", "127.0.0.1", "-P", "443", "-B", "c1",
            "-A", "k1", "-X", "r1"]


def sessions(w, name):
    """The sessions of the file, which must load."""
    status, out, err = orvconf(w, name, "-session", "-list")
    check(status == 0 and err == "", "%s does not load: %d %r" % (name, status, err))
    return set(out.split())


def new_file(w, name, fmt, bulk_kib=0):
    """A file of format FMT holding the session s0 and BULK_KIB KiB of filler entries (a larger file
    takes longer to save)."""
    w.config("session s0 port=1000 server=127.0.0.1 serverport=443 cert=c1 root=r1 key=k1\n" +
             "".join("set bulk b%d %s\n" % (i, "5a" * 512) for i in range(bulk_kib)), name=name)
    if fmt == "strong":
        status, _, err = orvconf(w, name, "-y", "-F", "strong", input=PASSWORD + "\n")
        check(status == 0 and "operation failed" not in err, "conversion to the strong format: %r" % err)
    check(file_bytes(w, name).startswith(STRONG_MAGIC) == (fmt == "strong"), "%s is not %s" % (name, fmt))
    return w.path(name)


def file_bytes(w, name):
    with open(w.path(name), "rb") as f:
        return f.read()


def left_beside(w, name):
    """The companions of the file that an edit left behind."""
    return [suffix for suffix in (".tmp", ".lock") if os.path.lexists(w.path(name) + suffix)]


def lock_refusal(w, name, holder):
    return ("Unable to lock config file %s: still locked by process %d after %d seconds\noperation failed\n"
            % (w.path(name), holder, LOCK_WAIT))


# ---- many editors at once -----------------------------------------------------------------------

def crowd(w, fmt, editors, rounds):
    """ROUNDS times EDITORS editors inserting a session each, all at once, while a reader lists the
    sessions in a loop. Returns how many editors were turned away."""
    name = "crowd." + fmt
    new_file(w, name, fmt)
    kept = {"s0"}
    stop = threading.Event()
    bad_reads = []

    def reader():
        while not stop.is_set():
            status, _, err = orvconf(w, name, "-session", "-list")
            if status != 0 or err:
                bad_reads.append(err)

    thread = threading.Thread(target=reader, daemon=True)
    thread.start()
    turned_away = 0
    try:
        for r in range(rounds):
            names = ["r%de%d" % (r, i) for i in range(editors)]
            procs = [start(w, name, *insert(n, 1000 + i)) for i, n in enumerate(names)]
            results = dict(zip(names, (finish(p) for p in procs)))
            done = {n for n, (status, _, err) in results.items() if status == 0 and err == ""}
            now = sessions(w, name)
            check(done <= now, "%s round %d: %d editors reported success, the file kept %d; lost: %s"
                  % (fmt, r, len(done), len(now & done), sorted(done - now)))
            for n, (status, _, err) in results.items():
                check(n in done or err.startswith("Unable to lock config file %s: " % w.path(name)),
                      "%s round %d: editor %s failed other than by waiting: %d %r" % (fmt, r, n, status, err))
            turned_away += editors - len(done)
            check(now == kept | done, "%s round %d: changes of editors that failed: %s" % (fmt, r, sorted(now - kept - done)))
            check(not left_beside(w, name), "%s round %d: left %s" % (fmt, r, left_beside(w, name)))
            kept = now
    finally:
        stop.set()
        thread.join(60)
    check(not bad_reads, "%s: %d reads failed while editors saved, the first: %r" % (fmt, len(bad_reads), bad_reads[:1]))
    return turned_away


@case
def many_editors_at_once_keep_every_change(w):
    """Editors started together each add a session: every change reported as done is in the file
    afterwards, none of a failed editor is, and a reader listing meanwhile always loads the file."""
    for fmt, editors, rounds in (("classic", 16, 4), ("strong", 10, 2)):
        turned_away = crowd(w, fmt, editors, rounds)
        print("%s: %d editors, %d turned away" % (fmt, editors * rounds, turned_away))
        # Each save takes far less than the wait, so a turn comes for every editor.
        check(turned_away == 0, "%s: %d editors did not get their turn" % (fmt, turned_away))


# ---- the turn's bound ---------------------------------------------------------------------------

@case
def a_held_lock_bounds_the_wait(w):
    """While another process holds the file's lock, an editor waits LOCK_WAIT seconds and fails
    naming the file and the holder, changing nothing; read-only commands do not wait; a turn that
    comes within the bound loads what the holder saved; a lock file nobody holds is taken."""
    name = "held.orv"
    path = new_file(w, name, "classic")
    # What the holder saves while the editor waits: the file with one more session.
    with open(w.path("saved-meanwhile.orv"), "wb") as f:
        f.write(file_bytes(w, name))
    w.config("session s9 port=1009 server=127.0.0.1 serverport=443 cert=c1 root=r1 key=k1\n",
             name="saved-meanwhile.orv")
    before = file_bytes(w, name)
    with open(path + ".lock", "w") as holder:
        fcntl.lockf(holder, fcntl.LOCK_EX)
        began = time.monotonic()
        waiting = start(w, name, *insert("s1"))
        for args in (("-session", "-list"), ("-listall",)):
            t = time.monotonic()
            status, out, err = orvconf(w, name, *args)
            check(status == 0 and err == "" and "s0" in out and time.monotonic() - t < 5,
                  "%s while the lock is held: %d %r %r after %.1f s" % (args, status, out, err, time.monotonic() - t))
        status, out, err = finish(waiting, timeout=LOCK_WAIT + 30)
        waited = time.monotonic() - began
        check(status == 0 and err.startswith(lock_refusal(w, name, os.getpid())),
              "the refusal: %d %r; expected %r" % (status, err, lock_refusal(w, name, os.getpid())))
        check(LOCK_WAIT - 0.5 < waited < LOCK_WAIT + 5, "refused after %.1f s" % waited)
        check(file_bytes(w, name) == before and not os.path.lexists(path + ".tmp"), "the refused editor changed the file")

        waiting = start(w, name, *insert("s2"))
        time.sleep(1)
        if waiting.poll() is not None:
            check(False, "the editor did not wait: %r" % (finish(waiting),))
        os.rename(w.path("saved-meanwhile.orv"), path)
        fcntl.lockf(holder, fcntl.LOCK_UN)
        status, out, err = finish(waiting)
    check(status == 0 and err == "", "the editor whose turn came: %d %r" % (status, err))
    check(sessions(w, name) == {"s0", "s9", "s2"}, "not what the holder saved: %s" % sorted(sessions(w, name)))
    check(not left_beside(w, name), "left %s" % left_beside(w, name))

    # A lock file left by an editor that was killed is not held by anyone.
    open(path + ".lock", "w").close()
    t = time.monotonic()
    edit(w, name, *insert("s3"))
    check(time.monotonic() - t < 5 and "s3" in sessions(w, name) and not left_beside(w, name),
          "after a stale lock file: %.1f s, left %s" % (time.monotonic() - t, left_beside(w, name)))


# ---- killed editors -----------------------------------------------------------------------------

def leftover(path):
    """The identity of a temporary file beside PATH, or None."""
    try:
        st = os.lstat(path + ".tmp")
    except FileNotFoundError:
        return None
    return st.st_ino, st.st_mtime_ns, st.st_size


def until_saving(p, path, before, timeout=30):
    """Waits until the editor P has made its temporary file (one other than BEFORE) or ended."""
    deadline = time.monotonic() + timeout
    while p.poll() is None and leftover(path) in (None, before) and time.monotonic() < deadline:
        time.sleep(0.0002)


def save_span(w, name):
    """(seconds to the end of one edit of NAME, seconds of it spent saving)."""
    began = time.monotonic()
    p = start(w, name, *insert("timing"))
    until_saving(p, w.path(name), leftover(w.path(name)))
    saving = time.monotonic()
    status, _, err = finish(p)
    ended = time.monotonic()
    check(status == 0 and err == "", "the timed edit: %d %r" % (status, err))
    return ended - began, ended - saving


def kill_editors(w, fmt, times):
    """TIMES editors killed: half at a random moment of their run, half at a random moment of
    their save. Returns how many were killed inside a save (left a temporary file)."""
    name = "killed." + fmt
    path = new_file(w, name, fmt, bulk_kib=256)
    run, saving = save_span(w, name)
    kept = sessions(w, name)
    inside_a_save = 0
    for i in range(times):
        session = "k%d" % i
        before = leftover(path)
        p = start(w, name, *insert(session))
        if i % 2:
            time.sleep(random.uniform(0, run))
        else:
            until_saving(p, path, before)
            time.sleep(random.uniform(0, saving / 2))  # its first half: the end of the run is not the save
        p.kill()
        status, _, err = finish(p)
        inside_a_save += leftover(path) not in (None, before)
        now = sessions(w, name)
        check(now in (kept, kept | {session}), "%s kill %d: the file holds %s, was %s" % (fmt, i, sorted(now), sorted(kept)))
        check(status != 0 or session in now, "%s kill %d: the editor finished, its change is missing" % (fmt, i))
        kept = now
    edit(w, name, *insert("after"))
    check("after" in sessions(w, name) and not left_beside(w, name), "%s: the edit after the kills left %s"
          % (fmt, left_beside(w, name)))
    return inside_a_save


@case
def killed_editors_leave_a_whole_file(w):
    """SIGKILL at random moments of an edit, many times in a row: the file always loads with the
    old content or the new, a temporary file left behind is never taken, the next edit works."""
    for fmt, times in (("classic", 30), ("strong", 12)):
        inside = kill_editors(w, fmt, times)
        print("%s: %d kills, %d inside a save" % (fmt, times, inside))
        check(inside > 0, "%s: no kill landed inside a save" % fmt)


# ---- what is planted beside the file ------------------------------------------------------------

def planted_cases(w, path):
    """(what, plant) for things another user or an earlier crash may leave at FILE.tmp."""
    victim = w.path("victim")

    def symlink():
        os.symlink(victim, path + ".tmp")

    def hard_link():
        os.link(victim, path + ".tmp")

    def fifo():
        os.mkfifo(path + ".tmp")

    def foreign():
        with open(path + ".tmp", "w") as f:
            f.write("another user's file\n")
        os.chmod(path + ".tmp", 0o666)
        os.chown(path + ".tmp", NOBODY, NOBODY)

    def older_save():
        with open(path, "rb") as f, open(path + ".tmp", "wb") as out:
            out.write(f.read())  # a whole file that a killed editor did not rename

    cases = [("a symlink", symlink), ("a hard link", hard_link), ("a FIFO", fifo), ("an older save", older_save)]
    if os.getuid() == 0:
        cases.append(("another user's file", foreign))
    return cases


@case
def planted_files_are_never_written_through(w):
    """A FILE.tmp that this save did not create (a symlink, a hard link, a FIFO, another user's
    file, a whole older save) is replaced, not written through or renamed into place; a symlink
    planted as the lock file is not followed."""
    victim = w.path("victim")
    for fmt in FORMATS:
        name = "planted." + fmt
        path = new_file(w, name, fmt)
        kept = {"s0"}
        for what, plant in planted_cases(w, path):
            with open(victim, "w") as f:
                f.write("victim\n")
            session = "p%d" % len(kept)
            plant()
            edit(w, name, *insert(session))
            st = os.lstat(path)
            check(os.path.isfile(path) and not os.path.islink(path), "%s %s: the file is not a plain file" % (fmt, what))
            check(st.st_uid == os.getuid(), "%s %s: the file is owned by %d" % (fmt, what, st.st_uid))
            now = sessions(w, name)
            check(now == kept | {session}, "%s %s: %s" % (fmt, what, sorted(now)))
            kept = now
            with open(victim) as f:
                check(f.read() == "victim\n", "%s %s: the victim was written" % (fmt, what))
            check(not left_beside(w, name), "%s %s: left %s" % (fmt, what, left_beside(w, name)))

        before = file_bytes(w, name)
        os.symlink(victim, path + ".lock")
        status, _, err = orvconf(w, name, *insert("through_a_symlink"))
        check(status == 0 and err.startswith("Unable to set filename\noperation failed\n"),
              "%s: a symlink as the lock file: %d %r" % (fmt, status, err))
        check(file_bytes(w, name) == before and os.path.islink(path + ".lock"), "%s: changed" % fmt)
        with open(victim) as f:
            check(f.read() == "victim\n", "%s: the lock's symlink was followed" % fmt)
        os.unlink(path + ".lock")


# ---- saves that fail ----------------------------------------------------------------------------

def private_mounts():
    """A mount table of this process's own (its children's too), where mounting is permitted.
    Returns the reason when it is not, else None."""
    if os.getuid() != 0:
        return "not root"
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x00020000) != 0:  # CLONE_NEWNS
        return "unshare: " + os.strerror(ctypes.get_errno())
    r = subprocess.run(["mount", "--make-rprivate", "/"], capture_output=True, text=True, timeout=30)
    return None if r.returncode == 0 else "mount --make-rprivate: " + r.stderr.strip()


def mount(*args):
    r = subprocess.run(["mount", *args], capture_output=True, text=True, timeout=30)
    check(r.returncode == 0, "mount %s: %s" % (" ".join(args), r.stderr))


def unmount(directory):
    subprocess.run(["umount", directory], capture_output=True, timeout=30)


def fill(directory):
    """Writes a file into DIRECTORY until its file system has no room left."""
    with open(os.path.join(directory, "filler"), "wb", buffering=0) as f:
        for size in (65536, 1):
            try:
                while True:
                    f.write(b"\0" * size)
            except OSError:
                pass


@case(may_skip=True)
def a_full_file_system_changes_nothing(w):
    """A save into a small tmpfs that is full: "Unable to write secure config file FILE.tmp", the
    file unchanged, nothing left beside it; once there is room the same edit works."""
    why = private_mounts()
    if why:
        print("a tmpfs cannot be mounted here (%s); skipped" % why)
        sys.exit(77)
    disk = w.path("disk")
    os.mkdir(disk)
    mount("-t", "tmpfs", "-o", "size=1m", "tmpfs", disk)
    try:
        for fmt in FORMATS:
            name = "disk/full." + fmt
            with open(new_file(w, "full." + fmt, fmt, bulk_kib=16), "rb") as f, open(w.path(name), "wb") as out:
                out.write(f.read())
            before = file_bytes(w, name)
            fill(disk)
            status, _, err = orvconf(w, name, *insert("s1"))
            check(status == 0 and err.startswith("Unable to write secure config file %s.tmp\noperation failed\n"
                                                   % w.path(name)), "%s on a full disk: %d %r" % (fmt, status, err))
            check(file_bytes(w, name) == before and not left_beside(w, name), "%s: changed, left %s"
                  % (fmt, left_beside(w, name)))
            os.unlink(os.path.join(disk, "filler"))
            edit(w, name, *insert("s1"))
            check(sessions(w, name) == {"s0", "s1"}, "%s: after room was made" % fmt)
    finally:
        unmount(disk)


@case
def a_folder_that_cannot_be_written_changes_nothing(w):
    """An edit of a file whose folder cannot be written: "Unable to set filename", the file
    unchanged. Root passes the permission checks whatever the mode bits say, so the folder is a
    read-only bind mount, or where mounting is not permitted the editor runs as another user."""
    folder = w.path("folder")
    os.mkdir(folder)
    names = []
    for fmt in FORMATS:
        names.append("folder/ro." + fmt)
        os.rename(new_file(w, "ro." + fmt, fmt), w.path(names[-1]))
        os.chmod(w.path(names[-1]), 0o644)  # readable by another user
    why = private_mounts()
    user = None
    if why is None:
        mount("--bind", folder, folder)
        mount("-o", "remount,bind,ro", folder)
        how = "a read-only bind mount"
    else:
        os.chmod(folder, 0o555)
        how = "mode 0555"
        if os.getuid() == 0:
            os.chmod(w.dir, 0o755)
            user, how = NOBODY, "mode 0555 and the editor as nobody (no mount: %s)" % why
    try:
        for name in names:
            before = file_bytes(w, name)
            status, _, err = orvconf(w, name, *insert("s1"), user=user)
            check(status == 0 and err.startswith("Unable to set filename\noperation failed\n"),
                  "%s, %s: %d %r" % (name, how, status, err))
            check(file_bytes(w, name) == before and not left_beside(w, name), "%s, %s: changed" % (name, how))
        print("unwritable by", how)
    finally:
        if why is None:
            unmount(folder)
        os.chmod(folder, 0o755)


# ---- an agent reading while editors save ------------------------------------------------------

def reloads_while_saving(w, fmt, reloads):
    conf, port = w.standard_config(name="agent." + fmt)
    name = os.path.basename(conf)
    if fmt == "strong":
        status, _, err = orvconf(w, name, "-y", "-F", "strong", input=PASSWORD + "\n")
        check(status == 0 and "operation failed" not in err, "conversion: %r" % err)
    log = "agent.%s.log" % fmt
    agent = w.agent(conf, "s1", log_name=log, wait_port=port)
    # The agent reads without waiting for an editor's turn.
    with open(conf + ".lock", "w") as holder:
        fcntl.lockf(holder, fcntl.LOCK_EX)
        t = time.monotonic()
        line = reload(w, agent, 1, log)
        check(line.startswith("INF configuration reloaded: ") and time.monotonic() - t < LOCK_WAIT / 2,
              "a reload while the lock is held: %r after %.1f s" % (line, time.monotonic() - t))
    os.unlink(conf + ".lock")

    stop = threading.Event()
    failures = []

    def editor(k):
        i = 0
        while not stop.is_set():
            args = insert("e%d_%d" % (k, i)) if i % 3 else ["-partner", "-insert", "-N", "s1", "-J", "/CN=p%d_%d" % (k, i)]
            status, _, err = orvconf(w, name, *args)
            if status != 0 or err:
                failures.append(err)
            i += 1

    editors = [threading.Thread(target=editor, args=(k,), daemon=True) for k in range(2)]
    for t in editors:
        t.start()
    try:
        lines = [reload(w, agent, count, log) for count in range(2, reloads + 2)]
    finally:
        stop.set()
        for t in editors:
            t.join(60)
    refused = [line for line in lines if not line.startswith("INF configuration reloaded: ")]
    check(not refused, "%s: %d of %d reloads refused, the first: %r" % (fmt, len(refused), len(lines), refused[:1]))
    check(not failures, "%s: %d edits failed, the first: %r" % (fmt, len(failures), failures[:1]))
    check(agent.poll() is None, "the agent ended")
    w.stop(agent)
    return len(lines)


@case
def an_agent_reloading_while_editors_save_reads_whole_files(w):
    """orvclient reloads (SIGHUP) in a loop while two editors save in a loop: every reload reads
    the old file or the new one, whole, in both formats; a held editors' lock does not delay it."""
    for fmt, reloads in (("classic", 40), ("strong", 12)):
        print("%s: %d reloads taken" % (fmt, reloads_while_saving(w, fmt, reloads)))


# ---- sizes --------------------------------------------------------------------------------------

def peak_of(w, args):
    """(status, standard error, peak resident KiB) of a program run to its end."""
    with open(w.path("peak.err"), "wb") as err:
        p = subprocess.Popen(args, cwd=w.dir, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                             start_new_session=True)
    deadline = time.monotonic() + 60
    while True:
        pid, status, usage = os.wait4(p.pid, os.WNOHANG)
        if pid:
            p.returncode = os.waitstatus_to_exitcode(status)
            return p.returncode, w.read("peak.err"), usage.ru_maxrss
        check(time.monotonic() < deadline, "%s did not end" % args[0])
        time.sleep(0.02)


@case
def a_file_far_too_large_is_refused_from_its_size(w):
    """A 65 MiB file, in either format, is refused by orvconf and by orvclient without reading it
    into memory: the message of a damaged file, and a peak far below the file's size."""
    for fmt in FORMATS:
        name = "large." + fmt
        with open(w.path(name), "wb") as f:
            f.write(STRONG_MAGIC if fmt == "strong" else b"")
            f.truncate(65 << 20)
        status, err, peak = peak_of(w, [w.orvconf_path(), "-f", w.path(name), "-z", PASSWORD, "-session", "-list"])
        check(status == 0 and err.startswith("Unable to read secure config file %s\noperation failed\n" % w.path(name)),
              "orvconf, %s: %d %r" % (fmt, status, err))
        check(peak < 32 << 10, "orvconf, %s: a peak of %d KiB" % (fmt, peak))
        status, err, peak = peak_of(w, [w.program("orvclient"), "-f", w.path(name), "-p", PASSWORD, "s1"])
        check(status == CONFIG_STATUS and "Unable to read secure config file %s" % w.path(name) in err,
              "orvclient, %s: %d %r" % (fmt, status, err))
        check(peak < 48 << 10, "orvclient, %s: a peak of %d KiB" % (fmt, peak))
        print("%s: refused" % fmt)


if __name__ == "__main__":
    main()
