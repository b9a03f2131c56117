#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Whole certificate runs against one Pebble, this library beside lego, uacme
and certbot. Runs inside tests/e2e/run-isolated (own network and mount
namespace): bench/acme-run starts it; see bench/README.md.

Usage: acme_run.py BENCH_BUILD_DIR [--reps N] [--names 1,5] [--on-disk] [--no-firewall]
       acme_run.py BENCH_BUILD_DIR --fleet N [--not-due-lineages 1000] [--on-disk]
"""
import json
import argparse
import os
import platform
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

NAMES = [f"n{i}.bench.lumivane.test" for i in range(1, 17)]
# The fleet lane's lineages: f<i>, and every other one with www.f<i> too.
FLEET_MAX = 1000
FLEET_NAMES = [[f"f{i}.bench.lumivane.test"] + ([f"www.f{i}.bench.lumivane.test"] if i % 2 else [])
               for i in range(FLEET_MAX)]
# How the command trusts Pebble's WFE, as the library's driver here does.
TRUST_ARGS = ["--insecure"]
PEBBLE_PORT = 14000
EMAIL = "bench@lumivane.test"


def die(msg):
    print(f"acme-run: {msg}", file=sys.stderr)
    sys.exit(1)


def wait_port(port, proc, what, timeout=15.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc.poll() is not None:
            die(f"{what} exited early (see {proc.args[0]} output)")
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)
    die(f"{what} did not listen on {port}")


def wait_port_free(port, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("0.0.0.0", port))
                return
            except OSError:
                time.sleep(0.05)
    die(f"port {port} stayed taken")


class World:
    """Mock DNS, Pebble validating on port 80, trust for its WFE certificate,
    and names in a private /etc/hosts. Everything lives in one temp dir."""

    def __init__(self, on_disk, fleet=0):
        self.dir = tempfile.mkdtemp(prefix="acme-run-")
        self.procs = []
        d = self.dir
        if not on_disk:
            # Every client's state on a private tmpfs: the figures then show the
            # work, not how busy the machine's disk is (syncs cost nothing there).
            size = "256m" if not fleet else f"{256 + fleet}m"
            subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0700", "acme-run", d], check=True)
        self.on_disk = on_disk
        # The bench names resolve to loopback for the library's self-check and
        # every client; the namespace makes this mount private.
        with open(f"{d}/hosts", "w") as f:
            f.write("127.0.0.1 localhost " + " ".join(NAMES) + "\n")
            for names in FLEET_NAMES[:fleet]:
                f.write("127.0.0.1 " + " ".join(names) + "\n")
            f.write("::1 localhost\n")
        subprocess.run(["mount", "--bind", f"{d}/hosts", "/etc/hosts"], check=True)
        # An RSA 2048 identity, like the localhost certificate Pebble's own sources ship.
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                        "-keyout", f"{d}/wfe.key", "-out", f"{d}/wfe.pem", "-days", "2", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # uacme (libcurl) reads only the system bundle: add the WFE's certificate to it, privately.
        bundle = "/etc/ssl/certs/ca-certificates.crt"
        with open(f"{d}/bundle.pem", "w") as out:
            if os.path.exists(bundle):
                out.write(open(bundle).read())
            out.write(open(f"{d}/wfe.pem").read())
        if os.path.exists(bundle):
            subprocess.run(["mount", "--bind", f"{d}/bundle.pem", bundle], check=True)
        self.env = dict(os.environ, LEGO_CA_CERTIFICATES=f"{d}/wfe.pem", REQUESTS_CA_BUNDLE=f"{d}/bundle.pem",
                        SSL_CERT_FILE=f"{d}/bundle.pem")

        dns = self.start(["pebble-challtestsrv", "-defaultIPv4", "127.0.0.1", "-defaultIPv6", "", "-dns01",
                          "127.0.0.1:8053", "-http01", "", "-https01", "", "-tlsalpn01", "", "-management",
                          "127.0.0.1:8055"], "challtestsrv.log")
        wait_port(8055, dns, "pebble-challtestsrv")
        with open(f"{d}/pebble.json", "w") as f:
            f.write('{"pebble":{"listenAddress":"127.0.0.1:%d","managementListenAddress":"127.0.0.1:15000",'
                    '"certificate":"%s/wfe.pem","privateKey":"%s/wfe.key","httpPort":80,"tlsPort":5001,'
                    '"ocspResponderURL":"","externalAccountBindingRequired":false}}\n' % (PEBBLE_PORT, d, d))
        pebble_env = dict(os.environ, PEBBLE_VA_NOSLEEP="1", PEBBLE_WFE_NONCEREJECT="0", PEBBLE_AUTHZREUSE="0")
        pebble = self.start(["pebble", "-config", f"{d}/pebble.json", "-dnsserver", "127.0.0.1:8053"], "pebble.log",
                            pebble_env)
        wait_port(PEBBLE_PORT, pebble, "pebble")
        self.directory = f"https://localhost:{PEBBLE_PORT}/dir"

    def requests_seen(self):
        """Requests Pebble has logged so far (one line for each it handled)."""
        with open(f"{self.dir}/pebble.log", errors="replace") as f:
            return sum(1 for line in f if "-> calling handler()" in line)

    def drop_port_80(self, drop):
        """nftables in this namespace drops (or stops dropping) every packet to port 80."""
        if drop:
            subprocess.run(["nft", "add", "table", "inet", "acme_run"], check=True)
            subprocess.run(["nft", "add", "chain", "inet", "acme_run", "out",
                            "{ type filter hook output priority 0; }"], check=True)
            subprocess.run(["nft", "add", "rule", "inet", "acme_run", "out", "tcp", "dport", "80", "drop"], check=True)
        else:
            subprocess.run(["nft", "delete", "table", "inet", "acme_run"], check=True)

    def start(self, argv, log, env=None):
        out = open(f"{self.dir}/{log}", "w")
        p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, env=env)
        self.procs.append(p)
        return p

    def nginx(self, root):
        """nginx serving `root` on port 80, for uacme's token files."""
        d = f"{self.dir}/nginx"
        os.makedirs(f"{d}/tmp", exist_ok=True)
        conf = (f"master_process off;\nuser root root;\nworker_processes 1;\nerror_log {d}/error.log;\n"
                f"pid {d}/nginx.pid;\nevents {{ worker_connections 64; }}\nhttp {{\n access_log off;\n"
                f" client_body_temp_path {d}/tmp/body;\n proxy_temp_path {d}/tmp/proxy;\n"
                f" fastcgi_temp_path {d}/tmp/fastcgi;\n uwsgi_temp_path {d}/tmp/uwsgi;\n"
                f" scgi_temp_path {d}/tmp/scgi;\n server {{ listen 80; root {root}; }}\n}}\n")
        with open(f"{d}/nginx.conf", "w") as f:
            f.write(conf)
        p = subprocess.Popen(["nginx", "-p", d, "-c", f"{d}/nginx.conf", "-e", f"{d}/error.log", "-g",
                              "daemon off;"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(80, p, "nginx")
        return p

    def close(self):
        for p in reversed(self.procs):
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if not self.on_disk:
            subprocess.run(["umount", "-l", self.dir])
        shutil.rmtree(self.dir, ignore_errors=True)


RUSAGE_RUN = None  # the small launcher that measures (see rusage_run.c)


def measure(argv, env, log):
    """Runs one command through rusage_run; wall seconds, CPU seconds (user +
    system, its children included), peak RSS in MiB, and its stdout."""
    p = subprocess.run([RUSAGE_RUN] + argv, capture_output=True, env=env)
    err = p.stderr.decode(errors="replace")
    with open(log, "a") as f:
        f.write(err)
    if p.returncode != 0:
        die(f"{argv[0]} failed (exit {p.returncode}); see {log}")
    _, wall, cpu, rss_kib = err.strip().splitlines()[-1].split()
    return float(wall), float(cpu), int(rss_kib) / 1024.0, p.stdout.decode(errors="replace")


class Run:
    def __init__(self, wall, cpu, rss, waits=None):
        self.wall, self.cpu, self.rss, self.waits = wall, cpu, rss, waits
        self.requests = 0  # requests Pebble handled during the run


def run_library(world, driver, names, work):
    wall, cpu, rss, out = measure([driver, world.directory, f"{work}/store", f"{work}/run.log"] + names, world.env,
                                  f"{work}/stderr")
    fields = dict(line.split() for line in out.splitlines() if line.strip())
    r = Run(wall, cpu, rss, float(fields["slept"]))
    r.steps = {k: float(v) for k, v in fields.items() if k != "slept"}
    return r


def run_lego(world, names, work):
    argv = ["lego", "--accept-tos", "--email", EMAIL, "--server", world.directory, "--path", f"{work}/lego",
            "--key-type", "ec256", "--http", "--http.port", ":80"]
    for n in names:
        argv += ["-d", n]
    wall, cpu, rss, _ = measure(argv + ["run"], world.env, f"{work}/stderr")
    return Run(wall, cpu, rss)


def run_certbot(world, names, work):
    argv = ["certbot", "certonly", "--standalone", "--non-interactive", "--agree-tos", "--email", EMAIL,
            "--no-eff-email", "--server", world.directory, "--config-dir", f"{work}/etc", "--work-dir",
            f"{work}/work", "--logs-dir", f"{work}/logs", "--http-01-port", "80", "--key-type", "ecdsa"]
    for n in names:
        argv += ["-d", n]
    wall, cpu, rss, _ = measure(argv, world.env, f"{work}/stderr")
    return Run(wall, cpu, rss)


def run_uacme(world, names, work):
    """Account, then issue, against nginx serving the hook's token files
    (uacme has no listener of its own); the two commands are summed."""
    root = f"{work}/www"
    os.makedirs(f"{root}/.well-known/acme-challenge")
    nginx = world.nginx(root)
    try:
        env = dict(world.env, UACME_CHALLENGE_PATH=f"{root}/.well-known/acme-challenge")
        base = ["uacme", "-a", world.directory, "-c", f"{work}/uacme", "-t", "EC"]
        w1, c1, r1, _ = measure(base + ["-y", "new", EMAIL], env, f"{work}/stderr")
        w2, c2, r2, _ = measure(base + ["-h", "/usr/share/uacme/uacme.sh", "issue"] + names, env, f"{work}/stderr")
    finally:
        nginx.terminate()
        nginx.wait()
    return Run(w1 + w2, c1 + c2, max(r1, r2))


CLIENTS = [("lumivane", None), ("lego", run_lego), ("uacme", run_uacme), ("certbot", run_certbot)]


def firewalled_self_check(world, driver, names, work):
    """The library's run with port 80 dropped: it must stop in its self-check.
    Returns the seconds the failed validate step took."""
    world.drop_port_80(True)
    try:
        p = subprocess.run([driver, world.directory, f"{work}/store", f"{work}/run.log"] + names,
                           capture_output=True, env=world.env, timeout=120)
    finally:
        world.drop_port_80(False)
    fields = [line.split() for line in p.stdout.decode(errors="replace").splitlines()]
    failed = [f for f in fields if len(f) == 3 and f[0] == "failed"]
    if p.returncode != 1 or not failed or failed[0][1] != "validate":
        die(f"the firewalled run did not stop in validate (exit {p.returncode}); see {work}/run.log")
    return float(failed[0][2])


def measure_pass(argv, env, log):
    """measure() for a pass that may end with status 1 (a failed lineage)."""
    p = subprocess.run([RUSAGE_RUN] + argv, capture_output=True, env=env)
    err = p.stderr.decode(errors="replace")
    with open(log, "a") as f:
        f.write(err)
    _, wall, cpu, rss_kib = err.strip().splitlines()[-1].split()
    return p.returncode, float(wall), float(cpu), int(rss_kib) / 1024.0, p.stdout.decode(errors="replace")


def write_lineage(root, i, names, arguments):
    d = f"{root}/f{i}"
    os.makedirs(d, mode=0o700, exist_ok=True)
    with open(f"{d}/lineage.json", "w") as f:
        json.dump({"version": 1, "cert_name": f"f{i}", "names": names, "mode": "webroot", "arguments": arguments}, f)
    return d


def fleet(args, tool):
    """N lineages issued by each tool, then one pass over all of them due,
    then the pass when none is due; and a not-due pass over synthesised
    lineages whose stored renewal information holds."""
    n = args.fleet
    world = World(args.on_disk, n)
    out = {}
    try:
        www = f"{world.dir}/www"
        os.makedirs(f"{www}/.well-known/acme-challenge")
        nginx = world.nginx(www)
        root = f"{world.dir}/lumivane"
        cb = f"{world.dir}/certbot"
        cb_dirs = ["--config-dir", f"{cb}/etc", "--work-dir", f"{cb}/work", "--logs-dir", f"{cb}/logs"]
        log = f"{world.dir}/fleet.log"
        # Issued first, one by one, by each tool; not measured.
        for i in range(n):
            names = FLEET_NAMES[i]
            base = ["--directory", world.directory] + TRUST_ARGS + ["--webroot", www]
            d = f"{root}/f{i}"
            p = subprocess.run([tool] + base + ["--storage", d, "-q"] + names, env=world.env,
                               capture_output=True)
            if p.returncode != 0:
                die(f"lumivane-acme could not issue f{i}: {p.stderr.decode(errors='replace')}")
            # Due at once: --days beyond the 5 years of Pebble's certificates, decided without ARI;
            # written over the lineage.json the run left.
            write_lineage(root, i, names, base + ["--days", "3650", "--no-ari"] + names)
            argv = ["certbot", "certonly", "--webroot", "-w", www, "--non-interactive", "--agree-tos", "--email",
                    EMAIL, "--no-eff-email", "--server", world.directory, "--key-type", "ecdsa", "--cert-name",
                    f"f{i}"] + cb_dirs
            for name in names:
                argv += ["-d", name]
            p = subprocess.run(argv, env=world.env, capture_output=True)
            if p.returncode != 0:
                die(f"certbot could not issue f{i}: {p.stderr.decode(errors='replace')[-2000:]}")
        print(f"  fleet of {n}: issued by both tools", flush=True)

        def timed(what, argv):
            before = world.requests_seen()
            rc, wall, cpu, rss, stdout = measure_pass(argv, world.env, log)
            req = world.requests_seen() - before
            out[what] = (wall, cpu, rss, req, rc)
            print(f"  {what:32s} wall {wall:7.2f} s  cpu {cpu:7.2f} s  rss {rss:6.1f} MiB  requests {req:5d}"
                  f" ({req / max(n, 1):.1f} per certificate)  exit {rc}", flush=True)
            return stdout

        summary = timed("lumivane renew --jobs 4, due", [tool, "renew", "--storage-root", root, "--jobs", "4",
                                                            "--json"])
        counts = json.loads(summary.strip().splitlines()[-1])["counts"]
        if counts.get("renewed") != n:
            die(f"the due pass renewed {counts} of {n}; see {log}")
        timed("certbot renew, due", ["certbot", "renew", "--force-renewal", "--non-interactive", "--no-random-sleep-on-renew"] + cb_dirs)
        # Not due: the settings of a daily run (the CA's renewal window decides).
        for i in range(n):
            names = FLEET_NAMES[i]
            write_lineage(root, i, names, ["--directory", world.directory] + TRUST_ARGS + ["--webroot", www] + names)
        timed("lumivane renew --jobs 4, not due", [tool, "renew", "--storage-root", root, "--jobs", "4", "-q"])
        timed("certbot renew, not due", ["certbot", "renew", "--non-interactive", "--no-random-sleep-on-renew"] + cb_dirs)
        # Lineages whose stored Retry-After holds: no process, no request.
        big = f"{world.dir}/synthesised"
        now = int(time.time())
        for i in range(args.not_due_lineages):
            names = FLEET_NAMES[i % FLEET_MAX]
            d = write_lineage(big, i, names, ["--directory", world.directory, "--webroot", www] + names)
            with open(f"{d}/renewal-info.json", "w") as f:
                json.dump({"checked": now, "next_check": now + 21600, "window_start": now + 30 * 86400,
                           "window_end": now + 32 * 86400}, f)
        timed(f"lumivane renew, {args.not_due_lineages} held", [tool, "renew", "--storage-root", big, "-q"])
        nginx.terminate()
        nginx.wait()
    finally:
        world.close()

    print()
    print(f"machine: nproc {os.cpu_count()}, {cpu_model()}; state on {'disk' if args.on_disk else 'tmpfs'}")
    print("packages: " + ", ".join(version(p) for p in ["pebble", "certbot", "nginx-light"]))
    lw, lc, lr, lq, _ = out["lumivane renew --jobs 4, due"]
    cw, cc, cr, cq, _ = out["certbot renew, due"]
    hw, _, _, hq, _ = out[f"lumivane renew, {args.not_due_lineages} held"]
    print()
    print(f"goal {'met   ' if lw <= cw / 4 else 'MISSED'} {n} due: wall {lw:.2f} s <= a quarter of certbot's "
          f"{cw:.2f} s ({cw / 4:.2f} s)")
    print(f"goal {'met   ' if hw < 2 and hq == 0 else 'MISSED'} {args.not_due_lineages} held lineages: wall "
          f"{hw:.2f} s < 2 s with {hq} CA requests")
    print(f"note peak RSS is the largest single process of the pass (rusage of its children): lumivane {lr:.1f} MiB, "
          f"certbot {cr:.1f} MiB; requests per certificate: lumivane {lq / n:.1f}, certbot {cq / n:.1f}")


def cpu_model():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def version(package):
    r = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package], capture_output=True, text=True)
    return f"{package} {r.stdout.strip() or '?'}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", help="the bench build directory (acme_run_driver, rusage_run)")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--names", default="1,5")
    ap.add_argument("--on-disk", action="store_true",
                    help="keep the clients' state on the disk under /tmp instead of a private tmpfs")
    ap.add_argument("--no-firewall", action="store_true",
                    help="leave out the 5-name self-check with port 80 dropped by nftables")
    ap.add_argument("--fleet", type=int, default=0,
                    help=f"the fleet lane: N lineages (1 to {FLEET_MAX}) renewed by one pass of each tool")
    ap.add_argument("--not-due-lineages", type=int, default=1000,
                    help="synthesised lineages for the fleet lane's pass when none is due")
    args = ap.parse_args()
    if args.fleet:
        global RUSAGE_RUN
        RUSAGE_RUN = f"{args.build}/rusage_run"
        if not 1 <= args.fleet <= FLEET_MAX:
            die(f"--fleet: from 1 to {FLEET_MAX}")
        for tool in ["pebble", "pebble-challtestsrv", "nginx", "openssl", "certbot"]:
            if not shutil.which(tool):
                die(f"{tool} is missing (bench/acme-run installs the peers)")
        fleet(args, os.path.join(os.path.dirname(os.path.abspath(args.build)), "tools", "lumivane-acme"))
        return
    sizes = [int(x) for x in args.names.split(",")]
    RUSAGE_RUN = f"{args.build}/rusage_run"
    driver = f"{args.build}/acme_run_driver"
    for tool in ["pebble", "pebble-challtestsrv", "nginx", "openssl", "lego", "uacme", "certbot"] + \
            ([] if args.no_firewall else ["nft"]):
        if not shutil.which(tool):
            die(f"{tool} is missing (bench/acme-run --setup installs the peers)")

    world = World(args.on_disk)
    results = {}  # (size, client) -> [Run]
    try:
        for size in sizes:
            names = NAMES[:size]
            for rep in range(args.reps):
                for client, fn in CLIENTS:  # interleaved, so drift hits every client alike
                    wait_port_free(80)
                    work = tempfile.mkdtemp(prefix=f"{client}-", dir=world.dir)
                    before = world.requests_seen()
                    r = run_library(world, driver, names, work) if fn is None else fn(world, names, work)
                    r.requests = world.requests_seen() - before
                    results.setdefault((size, client), []).append(r)
                    print(f"  {size} name(s) rep {rep + 1} {client:9s} wall {r.wall:6.2f} s  cpu {r.cpu:5.2f} s  "
                          f"rss {r.rss:5.1f} MiB  requests {r.requests:3d}" +
                          (f"  waits {r.waits:5.2f} s" if r.waits is not None else ""), flush=True)
        firewalled = []
        if not args.no_firewall:
            for rep in range(args.reps):
                work = tempfile.mkdtemp(prefix="firewalled-", dir=world.dir)
                firewalled.append(firewalled_self_check(world, driver, NAMES[:5], work))
                print(f"  5 name(s) rep {rep + 1} port 80 dropped: validate stopped after {firewalled[-1]:5.2f} s",
                      flush=True)
    finally:
        world.close()

    med = lambda xs: statistics.median(xs)
    print()
    print(f"machine: nproc {os.cpu_count()}, {cpu_model()}; state on {'disk' if args.on_disk else 'tmpfs'}")
    print("packages: " + ", ".join(version(p) for p in ["pebble", "lego", "uacme", "certbot", "nginx-light"]))
    print(f"medians of {args.reps}; ratios are peer / lumivane (wall, CPU, RSS)")
    goals = []
    for size in sizes:
        ours = results[(size, "lumivane")]
        o_wall, o_cpu, o_rss = med([r.wall for r in ours]), med([r.cpu for r in ours]), med([r.rss for r in ours])
        o_beyond = med([r.wall - r.waits for r in ours])
        o_waits = med([r.waits for r in ours])
        print()
        o_req = med([r.requests for r in ours])
        print(f"{size} name(s)    wall s  beyond waits s   CPU s  peak RSS MiB  requests   wall x   CPU x   RSS x")
        steps = ", ".join(f"{k} {med([r.steps[k] for r in ours]):.3f}" for k in ours[0].steps)
        print(f"  {'lumivane':9s} {o_wall:8.2f} {o_beyond:15.3f} {o_cpu:7.2f} {o_rss:13.1f} {o_req:9g}   "
              f"(waits {o_waits:.2f} s; beyond them by step: {steps})")
        peer = {}
        for client, _ in CLIENTS[1:]:
            rs = results[(size, client)]
            w, c, m = med([r.wall for r in rs]), med([r.cpu for r in rs]), med([r.rss for r in rs])
            peer[client] = (w, med([r.requests for r in rs]))
            print(f"  {client:9s} {w:8.2f} {'':>15s} {c:7.2f} {m:13.1f} {peer[client][1]:9g} {w / o_wall:8.2f} "
                  f"{c / o_cpu:7.2f} {m / o_rss:7.2f}")
        limit = 0.10 if size == 1 else 0.30 if size == 5 else None
        if limit is not None:
            goals.append((f"{size} name(s): beyond waits {o_beyond:.3f} s <= {limit:.2f} s", o_beyond <= limit))
        if size in (1, 5):
            uacme = peer["uacme"][0]
            goals.append((f"{size} name(s): wall {o_wall:.2f} s <= uacme {uacme:.2f} s", o_wall <= uacme))
        if size == 1:
            goals.append((f"1 name: wall {o_wall:.2f} s <= 1.00 s", o_wall <= 1.0))
        goals.append((f"{size} name(s): {o_req:g} requests to the CA <= certbot's {peer['certbot'][1]:g}",
                      o_req <= peer["certbot"][1]))
    if firewalled:
        f = med(firewalled)
        print()
        print(f"5 name(s), port 80 dropped by nftables: the self-check stopped the run after {f:.2f} s "
              f"(median of {len(firewalled)})")
        goals.append((f"5 names, port 80 dropped: self-check ended after {f:.2f} s <= 6 s", f <= 6.0))
    print()
    for text, ok in goals:
        print(f"goal {'met   ' if ok else 'MISSED'} {text}")


if __name__ == "__main__":
    main()
