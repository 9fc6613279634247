#!/usr/bin/python3
"""The README's and examples/README's walk-through, run as written on a fresh
machine root: walkthrough.py <source folder> <build folder>.

From README.md: the main job (what `make run` runs after building) on a fresh
root, then the Windows XP recipe (its `sed` line, as written, on that root) and
the main job again, and the English recipe the same way. From
examples/README.md, in the order written: its main job, `sed`, `printf` and
`make_test_pki.sh` lines as written, and every `NIMBRA_... build/bin/X` line
whose program this build made, on a private X server, each until its first
window shows (the print example needs a printer and the certificate viewer a
certificate file: they are left out). Its walk with the test certificate names
the machine root of every command; on each root the script says where it filed
the certificate and under which password, the signed mail verifies through
the viewer's page and the enveloped one opens once the person types the
password into the certificate choice it asks with (read from the viewer's log,
which the walk-through turns on in each root's QMJ.cfg); the person's own text,
signed with sign_mail once the password is typed into its signing dialog,
verifies through the page the same way; and the script, given a password, says
in plain words which one it used. The commands' `build/`
is the build folder given, each `~/nimbra/NAME` a fresh folder NAME of the
walk-through."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

FAILURES = []


def check(ok, what):
    print(("ok     " if ok else "FAILED ") + what, flush=True)
    if not ok:
        FAILURES.append(what)


def blocks(path):
    with open(path, encoding="utf-8") as f:
        return re.findall(r"```(?:sh)?\n(.*?)```", f.read(), re.S)


def as_written(line, build, work):
    """A README line with its build folder and example folders made concrete."""
    line = line.split("#", 1)[0].strip()
    line = re.sub(r"(?<![\w/])build/", build + "/", line)
    return re.sub(r"~/nimbra/([\w-]+)", lambda m: os.path.join(work, m.group(1)), line)


def run(command, env, timeout=300, cwd=None):
    return subprocess.run(command, shell=True, env=env, capture_output=True, text=True, timeout=timeout, cwd=cwd)


def main_job(source, build, work):
    env = dict(os.environ, NIMBRA_SYSROOT=os.path.join(work, "xp"))
    lines = [l for b in blocks(os.path.join(source, "README.md")) for l in b.splitlines() if "nimbra/xp" in l]
    job = next((l for l in lines if "bin/main_job" in l), None)
    edit = next((l for l in lines if l.startswith("sed ")), None)
    check(job is not None and edit is not None, "README names the main job and the XP edit")
    if not job or not edit:
        return
    command = as_written(job, build, work)
    first = run(command, env)
    print(first.stdout)
    check(first.returncode == 0, "the main job on a fresh root ends with 0")
    check("Registered the elevated servers" in first.stdout, "the main job registers the elevated servers itself")
    host = re.search(r"On this host that file is (.+)", first.stdout)
    check(host is not None and os.path.isfile(host.group(1).strip()), "the signed letter lies where the main job says")
    check("Windows 7 (version 6.1 build 7601, Service Pack 1)" in first.stdout, "a fresh root is Windows 7 SP1")
    check(run(as_written(edit, build, work), env).returncode == 0, "the XP edit runs as written")
    xp = run(command, env)
    print(xp.stdout)
    check(xp.returncode == 0, "the main job on the XP root ends with 0")
    check("Windows XP (version 5.1 build 2600, Service Pack 3)" in xp.stdout, "the XP recipe gives Windows XP SP3")
    check("C:\\Documents and Settings\\user" in xp.stdout, "with its profile under Documents and Settings")
    check("are made directly by this process" in xp.stdout, "and writes under Program Files made directly")


def english(source, build, work):
    """README's English recipe as written: the main job makes the root, the
    edit of its language and code page, and the main job again."""
    lines = [l for b in blocks(os.path.join(source, "README.md")) for l in b.splitlines() if "nimbra/en" in l]
    check(len(lines) == 3 and lines[1].startswith("sed "), "README names the English recipe's three steps")
    if len(lines) != 3:
        return
    env = dict(os.environ)
    env.pop("NIMBRA_SYSROOT", None)
    done = [run(as_written(l, build, work), env) for l in lines]
    check(all(d.returncode == 0 for d in done), "the English recipe runs as written")
    print(done[2].stdout)
    check("language 1033" in done[2].stdout, "and gives an English machine")
    ini = open(os.path.join(work, "en", "machine.ini"), encoding="utf-8").read()
    check("codepage=1252" in ini, "with the English code page")


def setup_package(source, build, work):
    """The README's setup package, when `make setup-package` made it: installed
    silently (the README's way without a display) on a fresh root."""
    package = os.path.join(build, "setup-package")
    if not os.path.isdir(package):
        print("setup package: not made here (make setup-package): left out")
        return
    lines = [l for b in blocks(os.path.join(source, "README.md")) for l in b.splitlines() if "bin/QMRSetup" in l]
    check(len(lines) == 1, "README names the setup program's command")
    if not lines:
        return
    command = as_written(lines[0], build, work).replace("NIMBRA_PRESENT=1 ", "")
    root = os.path.join(work, "setup")
    done = run(command + " -s", dict(os.environ, NIMBRA_SYSROOT=root))
    check(done.returncode == 0, "the setup package installs (" + command + " -s)" +
          ("" if done.returncode == 0 else " -> " + done.stderr.strip()))
    viewer = os.path.join(root, "drives", "c", "Program Files", "Brenmoor", "TarvokVelmora", "libQMRCtrl.so")
    check(os.path.isfile(viewer), "the viewer control lies in the product folder")


def start_display():
    """A private X server; its display number as it chose it."""
    read, write = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                              pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read, 16)
        if not chunk:
            break
        number += chunk
    os.close(read)
    return server, ":" + number.decode().strip()


def shown_program(line, build):
    """Whether a line of examples/README.md runs one of its programs on the
    display, and this build made that program."""
    if not re.match(r"^(\w+=\S+ )*NIMBRA_PRESENT=1 build/bin/\w+", line):
        return False
    if "print_document" in line or "/path/to/" in line:
        return False
    return os.path.exists(os.path.join(build, "bin", re.search(r"build/bin/(\w+)", line).group(1)))


def preparing(line):
    """A line of examples/README.md that prepares the machine for the next
    ones (the main job that makes a root, an edit of it, the test certificate,
    a text file of one's own)."""
    words = [w for w in line.split() if not re.match(r"^\w+=", w)]
    return bool(words) and (words[0] in ("build/bin/main_job", "sed", "examples/make_test_pki.sh", "printf"))


WALK = "## A certificate, a signature's verdict and an enveloped mail"


def walk_names_its_roots(source):
    """Every command of the test certificate's walk names its machine root."""
    with open(os.path.join(source, "examples", "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = text[text.index(WALK):] if WALK in text else ""
    section = section[:section.find("\n## ", 1)] if "\n## " in section[1:] else section
    commands = [l.split("#", 1)[0].strip() for b in re.findall(r"```(?:sh)?\n(.*?)```", section, re.S)
                for l in b.splitlines()]
    # Building and writing a text file of the host use no machine root.
    commands = [c for c in commands if c and not c.startswith("cmake ") and not c.startswith("printf ")]
    check(len(commands) >= 4 and all(c.startswith("NIMBRA_SYSROOT=") for c in commands),
          "examples/README: every command of the certificate's walk names its machine root")


def root_of(line, env):
    """The machine root a README line runs on: its NIMBRA_SYSROOT, else the environment's."""
    named = re.match(r"^(?:\w+=\S+ )*NIMBRA_SYSROOT=(\S+)", line)
    return named.group(1) if named else env["NIMBRA_SYSROOT"]


def viewer_log(root):
    """Turns on the viewer's log in a root (its QMJ.cfg); the log's folder on the host."""
    conf = os.path.join(root, "drives", "c", "Program Files", "Brenmoor", "TarvokVelmora", "conf")
    logs = os.path.join(root, "drives", "c", "NimbraLog")
    os.makedirs(conf, exist_ok=True)
    os.makedirs(logs, exist_ok=True)
    with open(os.path.join(conf, "QMJ.cfg"), "w") as f:
        f.write("LogDir C:\\NimbraLog\nLogFile viewer\nLogLevel 2\n")
    for old in os.listdir(logs):
        os.remove(os.path.join(logs, old))
    return logs


def logged(logs, what, program, deadline):
    """The value after `what` in the viewer's log, once a line holds it ("" when
    none came before the program ended or the deadline passed)."""
    while time.monotonic() < deadline:
        for name in os.listdir(logs):
            with open(os.path.join(logs, name), encoding="utf-8", errors="replace") as f:
                found = re.search(re.escape(what) + r" (-?\d+)", f.read())
            if found:
                return found.group(1)
        if program.poll() is not None:
            return ""
        time.sleep(0.25)
    return ""


def type_password(program, titles, env):
    """The person types the test certificate's password and Enter into the
    program's window of one of these titles (a regular expression's
    alternatives), once it shows."""
    asked = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(program.pid),
                            "--name", "^(" + titles + ")$"], env=env, capture_output=True, text=True, timeout=90)
    if asked.returncode == 0:
        subprocess.run(["xdotool", "type", "--delay", "30", "Test-Pass12"], env=env, timeout=60)
        subprocess.run(["xdotool", "key", "Return"], env=env, timeout=60)


def heading_in_language(root, page):
    """The example page a viewer program wrote greets in the machine's language."""
    language = ""
    with open(os.path.join(root, "machine.ini"), encoding="utf-8", errors="replace") as f:
        section = ""
        for l in f:
            l = l.strip()
            if l.startswith("["):
                section = l
            elif section == "[system]" and l.startswith("language="):
                language = l.split("=", 1)[1]
    path = os.path.join(root, "drives", "c", "Pages", page)
    text = open(path, encoding="utf-8", errors="replace").read() if os.path.isfile(path) else ""
    heading = "<h3>보안 메일</h3>" if language == "1042" else "<h3>Secure mail</h3>"
    check(heading in text, "the example page " + page + " greets in the language of " + root + " (" + language +
          "): " + heading)


def examples(source, build, work):
    walk_names_its_roots(source)
    lines = [l.strip() for b in blocks(os.path.join(source, "examples", "README.md")) for l in b.splitlines()]
    lines = [l for l in lines if shown_program(l, build) or preparing(l)]
    if not any(shown_program(l, build) for l in lines) or not shutil.which("Xvfb") or not shutil.which("xdotool"):
        print("examples: not built here (or no Xvfb and xdotool): left out")
        return
    server, display = start_display()
    filed_on = ""  # the root the last make_test_pki.sh line filed the certificate on
    try:
        env = dict(os.environ, NIMBRA_SYSROOT=os.path.join(work, "examples"), DISPLAY=display)
        env.pop("NIMBRA_INTEGRITY", None)
        for line in lines:
            written = as_written(line, build, work)
            if preparing(line):
                done = run(written, env, cwd=source)
                check(done.returncode == 0, "examples/README: " + line +
                      ("" if done.returncode == 0 else " -> " + (done.stderr or done.stdout).strip()))
                if "make_test_pki.sh" in line:
                    filed_on = root_of(written, env)
                    said = done.stdout.splitlines()
                    check(any(l == "Filed on the machine root %s:" % root_of(written, env) for l in said) and
                          any("password Test-Pass12" in l for l in said),
                          "make_test_pki.sh names the root and the password it used: " + " | ".join(said[-3:]))
                continue
            words = written.split()
            assignments = [w for w in words if re.match(r"^\w+=", w)]
            argv = words[len(assignments):]
            run_env = dict(env, **dict(a.split("=", 1) for a in assignments))
            run_env["DISPLAY"] = display  # the README's own private server (":7") is this one
            # The mail a viewer line opens, or the one sign_mail is to write.
            own = next((w for w in argv if w.endswith(".eml")), "") if argv[0].endswith("/sign_mail") else ""
            mail = "" if own else next((os.path.basename(w) for w in argv if w.endswith(".eml")), "")
            logs = viewer_log(run_env["NIMBRA_SYSROOT"]) if mail else ""
            program = subprocess.Popen(argv, env=run_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            shown = False
            deadline = time.monotonic() + 90
            # Until the program's first window shows, it ends, or a minute and a half passed.
            while not shown and time.monotonic() < deadline:
                try:
                    program.wait(timeout=0.25)
                    break  # it ended before showing anything
                except subprocess.TimeoutExpired:
                    pass
                seen = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(program.pid), "--name", "."],
                                      env=env, capture_output=True, text=True)
                shown = seen.returncode == 0 and seen.stdout.strip() != ""
            if shown and own:
                # The person's own words: the signing dialog holds the focus
                # in the password field, with the certificate the script filed
                # listed; the password and Enter sign, and the program writes
                # the mail and ends.
                type_password(program, "Choose a certificate to sign with|전자서명용 인증서 선택", env)
                try:
                    ended = program.wait(timeout=max(1, deadline - time.monotonic()))
                except subprocess.TimeoutExpired:
                    ended = None
                written = open(own, encoding="ascii", errors="replace").read() if os.path.isfile(own) else ""
                check(ended == 0 and "multipart/signed" in written and "application/pkcs7-signature" in written,
                      "sign_mail signs the person's own words into " + os.path.basename(own) +
                      " (its status: " + str(ended) + ")")
            if shown and mail and mail != "enveloped.eml":
                ret = logged(logs, "verifySignedDetachedMessage ret", program, deadline)
                check(ret == "0", "the signed mail " + mail + " verifies through the page on " +
                      run_env["NIMBRA_SYSROOT"] + " (the engine's code: " + (ret or "none") + ")")
            elif shown and mail == "enveloped.eml":
                # The certificate choice holds the focus with the certificate
                # the script filed listed: the person types its password and Enter.
                type_password(program, "Choose a certificate to decrypt with|복호화용 인증서 선택", env)
                ret = logged(logs, "qmjSMIME_DecodeEnvelopedData ret", program, deadline)
                check(ret == "0", "the enveloped mail opens through the page on " + run_env["NIMBRA_SYSROOT"] +
                      " (the engine's code: " + (ret or "none") + ")")
            page = {"viewer_page": "viewer.html", "viewer_page_t1": "viewer_t1.html",
                    "viewer_plugin": "viewer_plugin.html"}.get(os.path.basename(argv[0]))
            if shown and page:
                heading_in_language(run_env["NIMBRA_SYSROOT"], page)
            program.kill()
            out, err = program.communicate()
            check(shown, "examples/README: " + line + ("" if shown else " -> " + (err or out).strip()))
        # Given a password, the script says in plain words which one it used
        # (last: it files the certificate again under that password).
        if filed_on:
            given = run("examples/make_test_pki.sh " + os.path.join(work, "given") + " Other-Pass34",
                        dict(env, NIMBRA_SYSROOT=filed_on), cwd=source)
            check(given.returncode == 0 and
                  "  its key encrypted under the password you gave the script" in given.stdout.splitlines(),
                  "make_test_pki.sh names a password given to it: " + " | ".join(given.stdout.splitlines()[-3:]))
    finally:
        server.kill()
        server.wait()


def main():
    source, build = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    work = tempfile.mkdtemp(prefix="nimbra-readme-")
    os.chmod(work, 0o700)
    try:
        main_job(source, build, work)
        english(source, build, work)
        setup_package(source, build, work)
        examples(source, build, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if FAILURES:
        print("%d step(s) of the walk-through failed" % len(FAILURES))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
