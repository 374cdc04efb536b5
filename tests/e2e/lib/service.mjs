// Starts a server binary on a free loopback port and stops it again, always reaping it.
import { createServer } from 'node:net';
import { join } from 'node:path';

import { Child, sleep } from './child.mjs';

export { installGlobalGuard } from './child.mjs';

const kHealthDeadlineMs = 10_000;
const kHealthPollMs = 50;
// The free port can be taken by someone else before the server binds it; a fresh one is tried.
const kStartAttempts = 3;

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

class Service extends Child {
  constructor(binary, dir, env, pipeStdout) {
    super(binary, dir, env, pipeStdout);
    this.port = Number(env.PORT);
    this.url = `http://127.0.0.1:${this.port}`;
    // GET /health requests that got an answer (each is a line in the request log).
    this.healthChecks = 0;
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
}

async function startOnce(binary, extraEnv) {
  const port = await freePort();
  const dir = Child.makeDir('quillmere-e2e-');
  const env = { PORT: String(port), TOKEN_FILE: join(dir, 'token.json'), ...extraEnv };
  const service = await Service.start(binary, dir, env);
  try {
    return await service.readyOrDispose(() => service.waitHealthy());
  } catch (error) {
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
