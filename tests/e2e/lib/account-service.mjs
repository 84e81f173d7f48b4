// Starts the reference service (tq-devservice) on a free loopback port with a temporary data
// folder, for the sign-in and wish end-to-end tests, and reads QR codes the page draws.
import { spawn } from 'node:child_process';
import { existsSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { createCanvas, loadImage } from '@napi-rs/canvas';
import jsQR from 'jsqr';
import { BUILD, tempDir, waitFor, sleep } from './host.mjs';

export const DEVSERVICE_BIN = join(BUILD, 'tq-devservice');

/**
 * Starts tq-devservice on a port the system picks (it binds port 0 and names the port it got in its
 * first line), so no other process can take the port between choosing and binding it.
 * Returns { proc, url, output(), exited }.
 */
export async function spawnDevService(args) {
  if (!existsSync(DEVSERVICE_BIN)) throw new Error(`${DEVSERVICE_BIN} is missing: build the tree first`);
  const proc = spawn(DEVSERVICE_BIN, ['--port', '0', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  proc.stdout.on('data', (d) => { output += d.toString(); });
  proc.stderr.on('data', (d) => { output += d.toString(); });
  const exited = new Promise((r) => proc.on('exit', r));
  const url = await waitFor(() => {
    if (proc.exitCode !== null) throw new Error(`tq-devservice exited:\n${output}`);
    return /监听 (http:\/\/127\.0\.0\.1:\d+)/.exec(output)?.[1];
  }, 15000, 'the reference service to name its port');
  await waitFor(async () => (await fetch(`${url}/healthz`)).ok, 15000, 'the reference service');
  return { proc, url, output: () => output, exited };
}

/** args: extra command-line options, e.g. ['--session-ttl', '4']. */
export async function startAccountService(args = []) {
  const dataDir = tempDir('tq-e2e-devservice-');
  const { proc, url, output, exited } = await spawnDevService(['--data-dir', dataDir, ...args]);

  const json = async (path, init) => {
    const r = await fetch(`${url}${path}`, init);
    return { status: r.status, body: await r.json() };
  };
  const behave = (settings) => json('/dev/behaviour', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(settings),
  });
  return {
    url,
    dataDir,
    output,
    sessions: async () => (await json('/dev/sessions')).body,
    wishes: async () => (await json('/dev/wishes')).body,
    behave,
    /** Until the service holds `count` requests (after behave({ hold: true })), for 15 s at most. */
    async whenHeld(count = 1) {
      const deadline = Date.now() + 15000;
      for (;;) {
        const { body } = await behave({});
        if (body.held >= count) return;
        if (Date.now() > deadline) throw new Error(`the service held ${body.held} requests, not ${count}`);
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    /** Opens the entry link as a phone would and presses its confirm button (a form post). */
    async confirmThroughEntryPage(entryLink) {
      const page = await (await fetch(entryLink)).text();
      const form = /<form[^>]*action="([^"]+)"[\s\S]*?name="session" value="([^"]+)"/.exec(page);
      if (!form || !page.includes('确认登录')) throw new Error(`entry page has no confirm button:\n${page}`);
      const r = await fetch(new URL(form[1], entryLink), {
        method: 'POST',
        headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
        body: new URLSearchParams({ session: form[2] }).toString(),
      });
      if (r.status !== 200) throw new Error(`confirmation refused: ${r.status} ${await r.text()}`);
    },
    async stop() {
      if (proc.exitCode === null) proc.kill('SIGTERM');
      await Promise.race([exited, sleep(5000)]);
      if (proc.exitCode === null) proc.kill('SIGKILL');
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

/** Decodes the QR code in an image data URL; null when none is found. */
export async function decodeQrDataUrl(dataUrl) {
  const image = await loadImage(Buffer.from(String(dataUrl).split(',')[1], 'base64'));
  const canvas = createCanvas(image.width, image.height);
  const g = canvas.getContext('2d');
  g.drawImage(image, 0, 0);
  const { data, width, height } = g.getImageData(0, 0, image.width, image.height);
  const code = jsQR(new Uint8ClampedArray(data), width, height);
  return code ? { text: code.data, width, height } : null;
}
