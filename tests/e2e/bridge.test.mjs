// A desktop assistant that only starts stdio servers reaches the service through the mcp-remote
// bridge: the official SDK client speaks stdio to mcp-remote, which forwards every message over
// Streamable HTTP with the MCP key in its Authorization header to the testbed (the service wired
// to the fake Basecamp, already connected).
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { installGlobalGuard, startConnectedTestbed } from './lib/testbed.mjs';

const kSdkPackage = new URL(
  './node_modules/@modelcontextprotocol/sdk/package.json',
  import.meta.url,
);
// The file `npx mcp-remote` runs from this directory. Started directly so that closing the
// transport ends the bridge itself, not an npx wrapper that could leave it behind.
const kBridge = fileURLToPath(new URL('./node_modules/mcp-remote/dist/proxy.js', import.meta.url));
if (!existsSync(kSdkPackage) || !existsSync(kBridge)) {
  throw new Error('@modelcontextprotocol/sdk or mcp-remote is not installed: run npm ci in tests/e2e');
}
const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = await import('@modelcontextprotocol/sdk/client/stdio.js');

// ctest allows 120 s; the guard ends everything well before, the testbed included.
installGlobalGuard(100_000);
const kTestTimeout = { timeout: 30_000 };
const kHookTimeout = { timeout: 30_000 };
const kRefusedWithinMs = 15_000;

const kTools = [
  'basecamp_list_projects',
  'basecamp_find_project',
  'basecamp_get_open_todos',
  'basecamp_get_overdue_todos',
  'basecamp_get_recent_messages',
  'basecamp_get_recent_activity',
  'basecamp_project_status',
];

// The bridge as a desktop app's configuration starts it, its own files (OAuth state, logs) in
// `home`, which also stands in for the user's home directory.
function bridgeTransport(url, header, home) {
  const args = [kBridge, url, '--transport', 'http-only'];
  if (header) args.push('--header', header);
  return new StdioClientTransport({
    command: process.execPath,
    args,
    env: { HOME: home, MCP_REMOTE_CONFIG_DIR: join(home, 'mcp-auth') },
    cwd: home,
    stderr: 'pipe',
  });
}

function collect(stream) {
  const chunks = [];
  stream?.on('data', (chunk) => chunks.push(chunk));
  return () => Buffer.concat(chunks).toString('utf8');
}

// The request log lines written since `from` lines were there.
function logSince(testbed, from) {
  return testbed.log().split('\n').filter(Boolean).slice(from);
}

// mcp-remote registers itself as an OAuth client (POST /register) only once the server has
// refused it with 401; its metadata look-ups under /.well-known happen either way.
const isRegistration = (line) => line.includes(' POST /register ');

describe('an MCP client over stdio through mcp-remote', () => {
  const key = randomBytes(24).toString('hex');
  let testbed;
  let home;

  before(async () => {
    testbed = await startConnectedTestbed({ MCP_API_KEY: key });
    home = mkdtempSync(join(tmpdir(), 'quillmere-bridge-'));
  }, kHookTimeout);

  after(async () => {
    await testbed?.dispose();
    if (home) rmSync(home, { recursive: true, force: true });
  }, kHookTimeout);

  test('lists the seven tools and calls one with the key in the bridge header', kTestTimeout, async () => {
    const from = logSince(testbed, 0).length;
    const transport = bridgeTransport(
      `${testbed.urls.service}/mcp`,
      `Authorization: Bearer ${key}`,
      home,
    );
    const bridgeLog = collect(transport.stderr);
    const client = new Client({ name: 'quillmere-e2e-bridge', version: '1.0.0' });
    try {
      await client.connect(transport);
      assert.equal(client.getServerVersion()?.name, 'quillmark');

      const { tools } = await client.listTools();
      assert.deepEqual(
        tools.map((tool) => tool.name),
        kTools,
      );

      const result = await client.callTool({
        name: 'basecamp_find_project',
        arguments: { query: 'harbor' },
      });
      assert.notEqual(result.isError, true, JSON.stringify(result));
      assert.equal(result.content.length, 1);
      assert.equal(result.content[0].type, 'text');
      assert.match(result.content[0].text, /Harbor Lights \u2014 Spring Campaign/);
      assert.match(result.content[0].text, /3300417852/);
    } catch (error) {
      error.message += `\n--- mcp-remote stderr ---\n${bridgeLog()}`;
      throw error;
    } finally {
      await client.close();
    }
    // The messages reached the service as POSTs, and none was refused: the bridge never began
    // its OAuth sign-in.
    const lines = logSince(testbed, from);
    assert.ok(lines.filter((line) => line.includes(' POST /mcp ')).length >= 3, lines.join('\n'));
    assert.deepEqual(lines.filter(isRegistration), []);
  });

  test('gets no tools without the key: the service refuses the bridge', kTestTimeout, async () => {
    const from = logSince(testbed, 0).length;
    const transport = bridgeTransport(`${testbed.urls.service}/mcp`, null, home);
    const bridgeLog = collect(transport.stderr);
    const client = new Client({ name: 'quillmere-e2e-bridge', version: '1.0.0' });
    let outcome;
    let timer;
    try {
      outcome = await Promise.race([
        client.connect(transport).then(
          () => client.listTools(),
          (error) => ({ refused: error }),
        ),
        new Promise((resolve) => {
          timer = setTimeout(() => resolve({ timedOut: true }), kRefusedWithinMs);
        }),
      ]);
    } finally {
      clearTimeout(timer);
      await client.close();
    }
    assert.ok(outcome.refused, `not refused: ${JSON.stringify(outcome)}\n${bridgeLog()}`);
    // Refused by the key check: the 401 sent the bridge into its OAuth sign-in, which this service
    // does not offer (404), so it gave up without listing anything.
    const lines = logSince(testbed, from);
    assert.ok(lines.some(isRegistration), lines.join('\n'));
    assert.match(bridgeLog(), /Registration rejected \(HTTP 404\)/);
  });
});
