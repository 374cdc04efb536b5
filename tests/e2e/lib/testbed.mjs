// Starts the testbed (the service wired to in-process fakes), reads the addresses it prints, and
// stops it again, always reaping it.
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { Child } from './child.mjs';

export { installGlobalGuard } from './child.mjs';

const kStartDeadlineMs = 10_000;

class Testbed extends Child {
  constructor(binary, dir, env, pipeStdout) {
    super(binary, dir, env, pipeStdout);
    this.tokenFile = env.TOKEN_FILE;
    // {service, api, authorization}: filled from the line the testbed prints.
    this.urls = null;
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
}

// Starts `binary` in a fresh temporary directory (its working directory), with the token file
// at data/basecamp-token.json inside it and `extraEnv` on top, and waits for its addresses.
export async function startTestbed(binary, extraEnv = {}) {
  const dir = Child.makeDir('quillmere-testbed-');
  const env = { TOKEN_FILE: join(dir, 'data', 'basecamp-token.json'), ...extraEnv };
  const testbed = await Testbed.start(binary, dir, env, { pipeStdout: true });
  return testbed.readyOrDispose(() => testbed.readAddresses());
}

// The testbed binary: TESTBED_BIN (ctest sets it) or the release build's. Throws when there is
// none.
export function testbedBinary() {
  const binary =
    process.env.TESTBED_BIN ||
    fileURLToPath(new URL('../../../build/release/tests/testbed', import.meta.url));
  if (!existsSync(binary)) {
    throw new Error(`no testbed binary at ${binary}: build it or set TESTBED_BIN`);
  }
  return binary;
}

// Starts the testbed already connected to the fixture account, with `extraEnv` on top.
export function startConnectedTestbed(extraEnv = {}) {
  return startTestbed(testbedBinary(), { TESTBED_TOKEN: '1', ...extraEnv });
}
