// Starts a server binary on a free loopback port and stops it again, always reaping it.
import { spawn } from 'node:child_process';
import { mkdtempSync, openSync, closeSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const kHealthDeadlineMs = 10_000;
const kHealthPollMs = 50;
const kTermGraceMs = 2_000;
// The free port can be taken by someone else before the server binds it; a fresh one is tried.
const kStartAttempts = 3;

// Every server still running, so that an exit or the global guard can kill them all.
const running = new Set();

function killAllNow() {
  for (const service of running) {
    try {
      process.kill(service.pid, 'SIGKILL');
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

// Ends the process after `ms`, killing every server first: a hung test must not outlive its run.
export function installGlobalGuard(ms) {
  const timer = setTimeout(() => {
    console.error(`e2e: global guard: still running after ${ms} ms, killing the servers`);
    killAllNow();
    process.exit(1);
  }, ms);
  timer.unref();
}

// A loopback port that was free a moment ago: bind port 0, note the port, close.
export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.unref();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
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

class Service {
  constructor(child, port, dir, logPath) {
    this.child = child;
    this.pid = child.pid;
    this.port = port;
    this.dir = dir;
    this.logPath = logPath;
    this.url = `http://127.0.0.1:${port}`;
    // GET /health requests that got an answer (each is a line in the request log).
    this.healthChecks = 0;
    this.exitInfo = null;
    this.exited = new Promise((resolve) => {
      child.once('exit', (code, signal) => {
        this.exitInfo = { code, signal };
        running.delete(this);
        resolve(this.exitInfo);
      });
    });
  }

  // The server's standard error so far.
  log() {
    try {
      return readFileSync(this.logPath, 'utf8');
    } catch (error) {
      return `(no log: ${error.message})`;
    }
  }

  async waitHealthy() {
    const deadline = Date.now() + kHealthDeadlineMs;
    let lastProblem = 'no answer yet';
    while (Date.now() < deadline) {
      if (this.exitInfo) {
        throw new Error(`server exited before it was healthy (${JSON.stringify(this.exitInfo)})`);
      }
      try {
        const reply = await fetch(`${this.url}/health`, {
          signal: AbortSignal.timeout(deadline - Date.now()),
        });
        await reply.arrayBuffer();
        this.healthChecks++;
        if (reply.status === 200) return;
        lastProblem = `GET /health answered ${reply.status}`;
      } catch (error) {
        lastProblem = error.cause?.code ?? error.message;
      }
      await sleep(kHealthPollMs);
    }
    throw new Error(`server not healthy within ${kHealthDeadlineMs} ms: ${lastProblem}`);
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

  // Stops the server and removes its directory (kept when QUILLMERE_E2E_KEEP is set).
  async dispose() {
    await this.stop();
    if (!process.env.QUILLMERE_E2E_KEEP) rmSync(this.dir, { recursive: true, force: true });
  }
}

async function startOnce(binary, extraEnv) {
  const port = await freePort();
  const dir = mkdtempSync(join(tmpdir(), 'quillmere-e2e-'));
  const logPath = join(dir, 'stderr.log');
  const logFd = openSync(logPath, 'w');
  let child;
  try {
    child = spawn(binary, [], {
      cwd: dir,
      env: {
        ...baseEnvironment(),
        PORT: String(port),
        TOKEN_FILE: join(dir, 'token.json'),
        ...extraEnv,
      },
      stdio: ['ignore', 'ignore', logFd],
    });
  } finally {
    closeSync(logFd);
  }
  if (child.pid === undefined) {
    // The error event says why (no such file, not executable).
    const error = await new Promise((resolve) => child.once('error', resolve));
    rmSync(dir, { recursive: true, force: true });
    throw new Error(`cannot start ${binary}: ${error.message}`);
  }
  child.on('error', () => {}); // a failed kill of an already reaped child is not an error here
  const service = new Service(child, port, dir, logPath);
  running.add(service);
  try {
    await service.waitHealthy();
    return service;
  } catch (error) {
    const log = service.log();
    await service.dispose();
    error.message += `\n--- ${binary} stderr ---\n${log}`;
    error.serverExited = service.exitInfo?.signal === null;
    throw error;
  }
}

// Starts `binary` with `extraEnv` (on top of PORT and a TOKEN_FILE in a fresh temporary
// directory, which is also its working directory) and waits until GET /health answers 200.
export async function startService(binary, extraEnv = {}) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await startOnce(binary, extraEnv);
    } catch (error) {
      // Only a server that ended by itself (most likely: port taken meanwhile) is retried.
      if (!error.serverExited || attempt >= kStartAttempts) throw error;
    }
  }
}
