// A real print service on loopback for the printing tests: cupsd with a private configuration,
// spool and log folder and its own port, and a two-sided IPP Everywhere printer simulated by
// ippeveprinter that keeps every document it receives, added to cupsd as a queue ("-m everywhere"). The host
// reaches it through CUPS_SERVER. cupsd must run as root; without root or the programs the tests
// skip, unless TQ_REQUIRE_ALL_TOOLS=1.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, openSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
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

// Whether process `pid` listens on loopback port `port` (not some other program that took it).
const listening = (port, pid) => {
  try {
    return execFileSync('ss', ['-ltnpH', `sport = :${port}`], { encoding: 'utf8' }).includes(`pid=${pid},`);
  } catch {
    return false;
  }
};

// Ports are only found free: another program may bind one before cupsd or the printer does. The
// printer then ends, cupsd says so in its log; both start again on fresh ports.
const ATTEMPTS = 3;

export async function startPrintService({ queue = 'tq-printer' } = {}) {
  const dir = tempDir('tq-e2e-cups-');
  for (const sub of ['spool', 'tmp', 'cache', 'state', 'log', 'received']) mkdirSync(join(dir, sub));
  writeFileSync(join(dir, 'cups-files.conf'), [
    `ServerRoot ${dir}`, `RequestRoot ${dir}/spool`, `TempDir ${dir}/tmp`, `CacheDir ${dir}/cache`,
    `StateDir ${dir}/state`, `ErrorLog ${dir}/log/error_log`, `AccessLog ${dir}/log/access_log`,
    `PageLog ${dir}/log/page_log`, 'FileDevice No', 'Sandboxing Relaxed', '',
  ].join('\n'));
  const printerLog = join(dir, 'log', 'printer.log');
  const errorLog = join(dir, 'log', 'error_log');
  const logged = () => (existsSync(errorLog) ? readFileSync(errorLog) : Buffer.alloc(0));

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
    let port;
    let printerPort;
    for (let attempt = 1; ; attempt += 1) {
      [port, printerPort] = [await freePort(), await freePort()];
      writeFileSync(join(dir, 'cupsd.conf'), [
        `Listen 127.0.0.1:${port}`, 'LogLevel debug', 'Browsing No', 'WebInterface No', 'DefaultAuthType None',
        '<Location />', '  Order allow,deny', '  Allow all', '</Location>',
        '<Policy default>', '  <Limit All>', '    Order deny,allow', '    Allow all', '  </Limit>', '</Policy>', '',
      ].join('\n'));
      const logStart = logged().length;
      const printer = spawn('ippeveprinter', ['-p', String(printerPort), '-k', '-d', join(dir, 'received'),
        '-f', 'application/pdf,image/pwg-raster', '-2', '-s', '6000,6000', '-r', 'off', '-vvv', 'tq-test-printer'],
      { env: { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: bus }, stdio: ['ignore', openSync(printerLog, 'a'), openSync(printerLog, 'a')] });
      const cupsd = spawn('cupsd', ['-f', '-c', join(dir, 'cupsd.conf'), '-s', join(dir, 'cups-files.conf')],
        { stdio: ['ignore', openSync(join(dir, 'log', 'cupsd.out'), 'a'), openSync(join(dir, 'log', 'cupsd.out'), 'a')] });
      const started = [printer, cupsd];
      processes.push(printer.pid, cupsd.pid);
      const gone = () => started.some((p) => p.exitCode !== null || p.signalCode !== null)
        || logged().subarray(logStart).includes('Unable to open listen socket');
      const up = await waitFor(() => (gone() ? 'gone' : listening(printerPort, printer.pid) && listening(port, cupsd.pid) && 'up'),
        20000, 'cupsd and the printer to listen');
      if (up === 'up') break;
      for (const p of started) {
        processes.splice(processes.indexOf(p.pid), 1);
        p.kill('SIGTERM');
      }
      if (attempt === ATTEMPTS) throw new Error(`cupsd or the printer could not listen in ${ATTEMPTS} attempts (${dir}/log)`);
    }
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
      // The job attributes (copies, sides, print-color-mode, …) the printer created the job of a
      // received document with, as its log shows that job's Create-Job request; null when the log
      // has not shown it within a few seconds (the printer writes its log as it goes, the document
      // may be there first).
      jobAttributes: async (document) => {
        const job = parseInt(basename(document), 10);
        // A request's answer may be logged after another request (cupsd asking for the printer's
        // state): it is then looked for in the requests that follow, up to the next Create-Job.
        const find = () => {
          const requests = readFileSync(printerLog, 'utf8').split(/^\s+operation-id=/m);
          for (const [i, request] of requests.entries()) {
            if (!request.startsWith('Create-Job(')) continue;
            const asked = request.split(/^localhost Create-Job /m)[0];
            let answer = '';
            for (let k = i; k < requests.length && answer === ''; k += 1) {
              if (k > i && requests[k].startsWith('Create-Job(')) break;
              answer = requests[k].split(/^localhost Create-Job /m)[1] ?? '';
            }
            if (!new RegExp(`^\\s+job-id \\(integer\\) ${job}$`, 'm').test(answer)) continue;
            const attributes = asked.slice(asked.indexOf('job-attributes-tag'));
            return Object.fromEntries([...attributes.matchAll(/^\s+([\w-]+) \([^)]*\) (.+)$/gm)].map((m) => [m[1], m[2]]));
          }
          return null;
        };
        return waitFor(find, 10000, `job ${job} in the printer's log`).catch(() => null);
      },
      // A job of `file` given to the queue directly, as another program would.
      submit: (file) => execFileSync('lp', ['-h', server, '-d', queue, file], { encoding: 'utf8' }),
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
