// Starts the testbed (the service wired to in-process fakes), reads the addresses it prints, and
// stops it again, always reaping it.
import { spawn } from 'node:child_process';
import { closeSync, mkdtempSync, openSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const kStartDeadlineMs = 10_000;
const kTermGraceMs = 2_000;

// Every testbed still running, so that an exit or the global guard can kill them all.
const running = new Set();

function killAllNow() {
  for (const testbed of running) {
    try {
      process.kill(testbed.pid, 'SIGKILL');
    } catch {
      // Already gone.
    }
  }
}

process.on('exit', killAllNow);
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    killAllNow();
    process.exit(1);
  });
}

// Ends the process after `ms`, killing every testbed first (a browser launched by Playwright is
// killed by Playwright's own exit handler): a hung test must not outlive its run.
export function installGlobalGuard(ms) {
  const timer = setTimeout(() => {
    console.error(`e2e: global guard: still running after ${ms} ms, killing the testbeds`);
    killAllNow();
    process.exit(1);
  }, ms);
  timer.unref();
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Only PATH and TZ come from outside, so a developer's MCP_API_KEY and the like cannot leak in.
function baseEnvironment() {
  const env = {};
  for (const name of ['PATH', 'TZ']) {
    if (process.env[name] !== undefined) env[name] = process.env[name];
  }
  return env;
}

class Testbed {
  constructor(child, dir, logPath, tokenFile) {
    this.child = child;
    this.pid = child.pid;
    this.dir = dir;
    this.logPath = logPath;
    this.tokenFile = tokenFile;
    // {service, api, authorization}: filled from the line the testbed prints.
    this.urls = null;
    this.exitInfo = null;
    this.exited = new Promise((resolve) => {
      child.once('exit', (code, signal) => {
        this.exitInfo = { code, signal };
        running.delete(this);
        resolve(this.exitInfo);
      });
    });
  }

  // The testbed's standard error so far.
  log() {
    try {
      return readFileSync(this.logPath, 'utf8');
    } catch (error) {
      return `(no log: ${error.message})`;
    }
  }

  // Waits for the first line on standard output: the JSON object with the addresses.
  async readAddresses() {
    let buffered = '';
    const line = new Promise((resolve, reject) => {
      this.child.stdout.setEncoding('utf8');
      this.child.stdout.on('data', (chunk) => {
        buffered += chunk;
        const end = buffered.indexOf('\n');
        if (end >= 0) resolve(buffered.slice(0, end));
      });
      this.exited.then((info) => reject(new Error(`testbed exited first (${JSON.stringify(info)})`)));
    });
    // Cleared once the line is in, so that a pending timer does not hold the process open.
    let timer;
    const deadline = new Promise((resolve, reject) => {
      timer = setTimeout(
        () => reject(new Error(`testbed printed no addresses within ${kStartDeadlineMs} ms`)),
        kStartDeadlineMs,
      );
    });
    try {
      this.urls = JSON.parse(await Promise.race([line, deadline]));
    } finally {
      clearTimeout(timer);
    }
    for (const name of ['service', 'api', 'authorization']) {
      if (!/^http:\/\/127\.0\.0\.1:\d+$/.test(this.urls[name] ?? '')) {
        throw new Error(`testbed printed no ${name} address: ${JSON.stringify(this.urls)}`);
      }
    }
  }

  // SIGTERM, SIGKILL after a grace period; resolves once the process is reaped.
  async stop() {
    if (!this.exitInfo) {
      this.child.kill('SIGTERM');
      const graceful = await Promise.race([this.exited, sleep(kTermGraceMs).then(() => null)]);
      if (!graceful) this.child.kill('SIGKILL');
    }
    await this.exited;
  }

  // Stops the testbed and removes its directory (kept when QUILLMERE_E2E_KEEP is set).
  async dispose() {
    await this.stop();
    if (!process.env.QUILLMERE_E2E_KEEP) rmSync(this.dir, { recursive: true, force: true });
  }
}

// Starts `binary` in a fresh temporary directory (its working directory), with the token file
// at data/basecamp-token.json inside it and `extraEnv` on top, and waits for its addresses.
export async function startTestbed(binary, extraEnv = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'quillmere-testbed-'));
  const logPath = join(dir, 'stderr.log');
  const tokenFile = join(dir, 'data', 'basecamp-token.json');
  const logFd = openSync(logPath, 'w');
  let child;
  try {
    child = spawn(binary, [], {
      cwd: dir,
      env: { ...baseEnvironment(), TOKEN_FILE: tokenFile, ...extraEnv },
      stdio: ['ignore', 'pipe', logFd],
    });
  } finally {
    closeSync(logFd);
  }
  if (child.pid === undefined) {
    const error = await new Promise((resolve) => child.once('error', resolve));
    rmSync(dir, { recursive: true, force: true });
    throw new Error(`cannot start ${binary}: ${error.message}`);
  }
  child.on('error', () => {}); // a failed kill of an already reaped child is not an error here
  const testbed = new Testbed(child, dir, logPath, tokenFile);
  running.add(testbed);
  try {
    await testbed.readAddresses();
    return testbed;
  } catch (error) {
    const log = testbed.log();
    await testbed.dispose();
    error.message += `\n--- ${binary} stderr ---\n${log}`;
    throw error;
  }
}
