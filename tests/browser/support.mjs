// Helpers for browser tests: the real service on its own database, the fake
// OAuth platform, Debian's Chromium, and a watch on everything a page
// reports as broken. Paths come from the environment ctest sets:
// POSTWACH_BINARY, FAKEOAUTH_BINARY, DEVTSA_BINARY, POSTWACH_SOURCE_DIR,
// POSTWACH_SCREENSHOT_DIR and POSTWACH_TEST_DATABASE_URL (scripts/test.sh
// starts that cluster).
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, existsSync } from 'node:fs';
import { createServer, connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the browser tests through ctest (scripts/test.sh)`);
  return value;
}

// playwright-core as installed by `npm ci` in tests/browser; never downloads a browser.
function playwright() {
  try {
    return require('playwright-core');
  } catch {
    throw new Error('playwright-core is missing: run `npm ci` in tests/browser (scripts/test.sh does)');
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function portOpen(port) {
  return new Promise((resolve) => {
    const socket = connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

async function waitFor(what, check, timeoutMs) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

function psql(conninfo, sql) {
  execFileSync('psql', [conninfo, '-X', '-q', '-v', 'ON_ERROR_STOP=1', '-c', sql], { stdio: 'pipe' });
}

// A fresh database in the test cluster, dropped again by drop().
export function createDatabase(prefix) {
  const admin = required('POSTWACH_TEST_DATABASE_URL');
  const name = `pw_${prefix}_${process.pid}_${Date.now()}`;
  psql(admin, `CREATE DATABASE "${name}"`);
  return {
    conninfo: `${admin} dbname=${name}`,
    query: (sql) => execFileSync('psql', [`${admin} dbname=${name}`, '-X', '-A', '-t', '-v', 'ON_ERROR_STOP=1', '-c', sql],
      { encoding: 'utf8' }).trim(),
    drop: () => psql(admin, `DROP DATABASE IF EXISTS "${name}" WITH (FORCE)`),
  };
}

// The fake OAuth platform (tests/support/fakeoauth) on 127.0.0.1. Its
// base URL names it "localhost", another site than the service's 127.0.0.1.
export async function startProvider() {
  const child = spawn(required('FAKEOAUTH_BINARY'), ['0'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = out.match(/fakeoauth listening on (\d+)/);
      if (m) resolve(Number(m[1]));
    });
    child.once('exit', (code) => reject(new Error(`fakeoauth ended with ${code}`)));
  });
  return {
    port,
    baseURL: `http://localhost:${port}`,
    stop: () => { child.stdin.end(); child.kill(); },
  };
}

// The local time-stamping authority (tools/devtsa) with its own state
// directory; caFile is the CA that signed its certificate.
export async function startTSA() {
  const state = mkdtempSync(join(tmpdir(), 'postwach-devtsa-'));
  const port = await freePort();
  const child = spawn(required('DEVTSA_BINARY'), [state, String(port)], { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  child.stderr.on('data', (chunk) => { log += chunk; });
  let exited = null;
  child.once('exit', (code) => { exited = code; });
  await waitFor('devtsa to listen', async () => {
    if (exited !== null) throw new Error(`devtsa ended with ${exited}:\n${log}`);
    return portOpen(port);
  }, 10000);
  return {
    url: `http://127.0.0.1:${port}/tsr`,
    caFile: join(state, 'ca.pem'),
    stop: async () => {
      if (exited === null) {
        const done = new Promise((r) => child.once('exit', r));
        child.kill();
        await done;
      }
      rmSync(state, { recursive: true, force: true });
    },
  };
}

// The service binary with its own database and directories. env may be a
// function of the service's base URL (for PUBLIC_BASE_URL).
export async function startService(name, env = {}) {
  const binary = required('POSTWACH_BINARY');
  const db = createDatabase(name);
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  const workDir = mkdtempSync(join(tmpdir(), 'postwach-browser-'));
  const extra = typeof env === 'function' ? env(url) : env;
  const child = spawn(binary, [], {
    cwd: workDir,
    env: {
      ...process.env,
      DATABASE_URL: db.conninfo,
      RULES_DIR: join(required('POSTWACH_SOURCE_DIR'), 'rules'),
      PORT: String(port),
      ASSET_DIR: join(workDir, 'assets'),
      DOSSIER_DIR: join(workDir, 'dossiers'),
      ...extra,
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  child.stderr.on('data', (chunk) => { log += chunk; });
  let exited = null;
  child.once('exit', (code) => { exited = code; });
  await waitFor('the service to listen', async () => {
    if (exited !== null) throw new Error(`service ended with ${exited}:\n${log}`);
    return log.includes('Postwach server starting on') && portOpen(port);
  }, 30000);
  return {
    url,
    port,
    db,
    env: { ...process.env, DATABASE_URL: db.conninfo },
    log: () => log,
    stop: async () => {
      if (exited === null) {
        const done = new Promise((r) => child.once('exit', r));
        child.kill();
        await done;
      }
      db.drop();
      rmSync(workDir, { recursive: true, force: true });
    },
  };
}

// Debian's Chromium, headless; no sandbox for root, which it refuses otherwise.
export async function launchBrowser() {
  const executablePath = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
  if (!existsSync(executablePath)) throw new Error(`${executablePath} is missing: scripts/install-deps.sh installs chromium`);
  const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
  return playwright().chromium.launch({ executablePath, headless: true, args });
}

const kSubresources = new Set(['font', 'stylesheet', 'script', 'image']);

// Everything the page reports as broken: console errors, uncaught
// exceptions, content security policy violations, requests that fail, and
// answers of 400 and above. The test asserts the list is empty at its end.
export async function watchPage(page) {
  const problems = [];
  // The policy forbids inline code and styles; a page that needs them
  // breaks in the browser, so every violation is a problem.
  await page.exposeFunction('postwachPolicyViolation', (text) => problems.push(`CSP: ${text}`));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.postwachPolicyViolation(`${e.violatedDirective} ${e.blockedURI} (${e.sourceFile}:${e.lineNumber})`);
    });
  });
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    const where = msg.location()?.url ?? '';
    // Chromium asks every site for an icon the pages never name.
    if (new URL(where, 'http://x/').pathname === '/favicon.ico') return;
    problems.push(`console: ${msg.text()} (${where})`);
  });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('requestfailed', (req) => {
    const error = req.failure()?.errorText;
    // A font, style sheet, script or image still loading when the page
    // moves on is cancelled by Chromium itself (net::ERR_ABORTED); a fault
    // of the service shows as another error or as a status.
    if (error === 'net::ERR_ABORTED' && kSubresources.has(req.resourceType())) return;
    problems.push(`failed: ${req.method()} ${req.url()} ${error}`);
  });
  page.on('response', (res) => { if (res.status() >= 400) problems.push(`status ${res.status()}: ${res.url()}`); });
  return problems;
}

// Registers a new account through the form; the page ends on the start page.
export async function registerAccount(page, baseURL, email, password = 'geheim123') {
  await page.goto(`${baseURL}/register`);
  await page.getByLabel('Name (Creator, Agentur, Marke oder Kanzlei)').fill(`Konto ${email}`);
  await page.getByLabel('E-Mail').fill(email);
  await page.getByLabel('Passwort (mind. 8 Zeichen)').fill(password);
  await page.getByRole('button', { name: 'Konto anlegen' }).click();
  await page.waitForURL(`${baseURL}/`);
}

// Where screenshots go: the build directory's browser-screenshots, which CI
// keeps as artefacts.
export function screenshotDir() {
  const dir = required('POSTWACH_SCREENSHOT_DIR');
  mkdirSync(dir, { recursive: true });
  return dir;
}
