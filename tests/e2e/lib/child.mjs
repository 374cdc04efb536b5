// Runs a server binary as a child process in a fresh temporary directory and always reaps it:
// on stop, on the test process's exit or signal, and when the global guard fires.
import { spawn } from 'node:child_process';
import { closeSync, mkdtempSync, openSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const kTermGraceMs = 2_000;

// Every child still running, so that an exit or the global guard can kill them all.
const running = new Set();

function killAllNow() {
  for (const child of running) {
    try {
      process.kill(child.pid, 'SIGKILL');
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

// Ends the process after `ms`, killing every child first (a browser launched by Playwright is
// killed by Playwright's own exit handler): a hung test must not outlive its run.
export function installGlobalGuard(ms) {
  const timer = setTimeout(() => {
    console.error(`e2e: global guard: still running after ${ms} ms, killing the servers`);
    killAllNow();
    process.exit(1);
  }, ms);
  timer.unref();
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Only PATH and TZ come from outside, so a developer's MCP_API_KEY and the like cannot leak in.
function baseEnvironment() {
  const env = {};
  for (const name of ['PATH', 'TZ']) {
    if (process.env[name] !== undefined) env[name] = process.env[name];
  }
  return env;
}

export class Child {
  // Starts `binary` with its working directory `dir` (a fresh temporary directory it then owns),
  // standard error to dir/stderr.log, standard output piped when `pipeStdout`, and `env` on top
  // of PATH and TZ. Use `Child.start`, which also reports a binary that cannot be started.
  constructor(binary, dir, env, pipeStdout) {
    this.binary = binary;
    this.dir = dir;
    this.logPath = join(dir, 'stderr.log');
    const logFd = openSync(this.logPath, 'w');
    try {
      this.child = spawn(binary, [], {
        cwd: dir,
        env: { ...baseEnvironment(), ...env },
        stdio: ['ignore', pipeStdout ? 'pipe' : 'ignore', logFd],
      });
    } finally {
      closeSync(logFd);
    }
    this.pid = this.child.pid;
    this.exitInfo = null;
    this.exited = new Promise((resolve) => {
      this.child.once('exit', (code, signal) => {
        this.exitInfo = { code, signal };
        running.delete(this);
        resolve(this.exitInfo);
      });
    });
  }

  // A fresh temporary directory named after `prefix`, for the child's files.
  static makeDir(prefix) {
    return mkdtempSync(join(tmpdir(), prefix));
  }

  // Spawned (as the class it is called on) and registered; throws, and removes `dir`, when the
  // binary cannot be started.
  static async start(binary, dir, env, { pipeStdout = false } = {}) {
    const started = new this(binary, dir, env, pipeStdout);
    if (started.pid === undefined) {
      // The error event says why (no such file, not executable).
      const error = await new Promise((resolve) => started.child.once('error', resolve));
      rmSync(dir, { recursive: true, force: true });
      throw new Error(`cannot start ${binary}: ${error.message}`);
    }
    started.child.on('error', () => {}); // a failed kill of a reaped child is not an error here
    running.add(started);
    return started;
  }

  // Runs `ready()`; when it fails, disposes of the child and adds its standard error to the error.
  async readyOrDispose(ready) {
    try {
      await ready();
      return this;
    } catch (error) {
      const log = this.log();
      await this.dispose();
      error.message += `\n--- ${this.binary} stderr ---\n${log}`;
      throw error;
    }
  }

  // The child's standard error so far.
  log() {
    try {
      return readFileSync(this.logPath, 'utf8');
    } catch (error) {
      return `(no log: ${error.message})`;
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

  // Stops the child and removes its directory (kept when QUILLMERE_E2E_KEEP is set).
  async dispose() {
    await this.stop();
    if (!process.env.QUILLMERE_E2E_KEEP) rmSync(this.dir, { recursive: true, force: true });
  }
}
