// A real print service on loopback for the printing tests: cupsd with a private configuration,
// spool and log folder and its own port, and a two-sided IPP Everywhere printer simulated by
// ippeveprinter that keeps every document it receives, added to cupsd as a queue ("-m everywhere"). The host
// reaches it through CUPS_SERVER. cupsd must run as root; without root or the programs the tests
// skip, unless TQ_REQUIRE_ALL_TOOLS=1.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, openSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { freePort, tempDir, waitFor } from './host.mjs';

const PROGRAMS = ['cupsd', 'ippeveprinter', 'lpadmin', 'cupsdisable', 'dbus-daemon'];

const found = (program) => {
  try {
    execFileSync('sh', ['-c', `command -v ${program} || test -x /usr/sbin/${program}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
};

// Why the print service cannot run here, or false. Under TQ_REQUIRE_ALL_TOOLS=1 never a reason to
// skip: the test then fails where the service does not start.
export function printServiceMissing() {
  if (process.env.TQ_REQUIRE_ALL_TOOLS === '1') return false;
  if (process.getuid?.() !== 0) return 'cupsd needs root';
  const missing = PROGRAMS.filter((p) => !found(p));
  return missing.length ? `not installed: ${missing.join(', ')}` : false;
}

const listening = (port) => {
  try {
    return execFileSync('ss', ['-ltnH', `sport = :${port}`], { encoding: 'utf8' }).trim() !== '';
  } catch {
    return false;
  }
};

export async function startPrintService({ queue = 'tq-printer' } = {}) {
  const dir = tempDir('tq-e2e-cups-');
  for (const sub of ['spool', 'tmp', 'cache', 'state', 'log', 'received']) mkdirSync(join(dir, sub));
  const [port, printerPort] = [await freePort(), await freePort()];
  writeFileSync(join(dir, 'cupsd.conf'), [
    `Listen 127.0.0.1:${port}`, 'LogLevel debug', 'Browsing No', 'WebInterface No', 'DefaultAuthType None',
    '<Location />', '  Order allow,deny', '  Allow all', '</Location>',
    '<Policy default>', '  <Limit All>', '    Order deny,allow', '    Allow all', '  </Limit>', '</Policy>', '',
  ].join('\n'));
  writeFileSync(join(dir, 'cups-files.conf'), [
    `ServerRoot ${dir}`, `RequestRoot ${dir}/spool`, `TempDir ${dir}/tmp`, `CacheDir ${dir}/cache`,
    `StateDir ${dir}/state`, `ErrorLog ${dir}/log/error_log`, `AccessLog ${dir}/log/access_log`,
    `PageLog ${dir}/log/page_log`, 'FileDevice No', 'Sandboxing Relaxed', '',
  ].join('\n'));

  const processes = [];
  const stop = () => {
    for (const p of processes.splice(0).reverse()) {
      try { process.kill(p, 'SIGTERM'); } catch { /* already gone */ }
    }
  };
  try {
    // ippeveprinter always starts DNS-SD; a private message bus without an Avahi daemon lets it
    // start without announcing anything.
    const bus = `unix:path=${join(dir, 'bus')}`;
    const busPid = execFileSync('dbus-daemon', ['--session', `--address=${bus}`, '--fork', '--print-pid'], { encoding: 'utf8' });
    processes.push(Number(busPid.trim()));
    const printerLog = join(dir, 'log', 'printer.log');
    const printer = spawn('ippeveprinter', ['-p', String(printerPort), '-k', '-d', join(dir, 'received'),
      '-f', 'application/pdf,image/pwg-raster', '-2', '-s', '6000,6000', '-r', 'off', '-vvv', 'tq-test-printer'],
    { env: { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: bus }, stdio: ['ignore', openSync(printerLog, 'a'), openSync(printerLog, 'a')] });
    processes.push(printer.pid);
    const cupsd = spawn('cupsd', ['-f', '-c', join(dir, 'cupsd.conf'), '-s', join(dir, 'cups-files.conf')],
      { stdio: ['ignore', openSync(join(dir, 'log', 'cupsd.out'), 'a'), openSync(join(dir, 'log', 'cupsd.out'), 'a')] });
    processes.push(cupsd.pid);
    await waitFor(() => listening(printerPort) && listening(port), 20000, 'cupsd and the printer to listen');
    const server = `127.0.0.1:${port}`;
    const admin = (program, ...args) => execFileSync(program, ['-h', server, ...args], { encoding: 'utf8' });
    // The simulated printer delivers face up, for which the service would reverse the pages; the
    // queue is told to keep them in order, so the received document reads as it was sent.
    admin('lpadmin', '-p', queue, '-E', '-v', `ipp://127.0.0.1:${printerPort}/ipp/print`, '-m', 'everywhere',
      '-o', 'outputorder-default=normal');
    return {
      server,
      queue,
      env: { CUPS_SERVER: server },
      // Every document the printer received, oldest first.
      received: () => readdirSync(join(dir, 'received')).filter((f) => !f.startsWith('.'))
        .sort((a, b) => parseInt(a, 10) - parseInt(b, 10)).map((f) => join(dir, 'received', f)),
      // The values a job attribute (copies, sides, print-color-mode, …) had in the requests that
      // carried it, in order, as the printer's log shows them.
      jobAttribute: (name) => [...readFileSync(printerLog, 'utf8').matchAll(new RegExp(`^\\s+${name} \\([^)]*\\) (.+)$`, 'gm'))].map((m) => m[1]),
      disable: (reason) => admin('cupsdisable', '-r', reason, queue),
      enable: () => admin('cupsenable', queue),
      // Bytes of the documents cupsd spooled (what the client sent), all jobs together.
      spooledBytes: () => readdirSync(join(dir, 'spool')).filter((f) => /^d\d+-\d+$/.test(f))
        .reduce((sum, f) => sum + statSync(join(dir, 'spool', f)).size, 0),
      // Jobs not yet completed (lines of lpstat), and every job the queue was given.
      activeJobs: () => execFileSync('lpstat', ['-h', server, '-o', queue], { encoding: 'utf8' }).trim(),
      jobCount: () => execFileSync('lpstat', ['-h', server, '-W', 'all', '-o', queue], { encoding: 'utf8' }).trim().split('\n').filter(Boolean).length,
      stop,
    };
  } catch (error) {
    stop();
    throw error;
  }
}
