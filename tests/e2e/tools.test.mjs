// Calls every tool with the official MCP TypeScript SDK client against the testbed, which
// starts connected and serves the recorded fixture account, and compares every report with its
// file in tests/fixtures/reports, which the C++ tool tests check too. The testbed's clock stands
// where those files were made, in the same time zone.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { installGlobalGuard, startConnectedTestbed } from './lib/testbed.mjs';

const kSdkPackage = new URL(
  './node_modules/@modelcontextprotocol/sdk/package.json',
  import.meta.url,
);
if (!existsSync(kSdkPackage)) {
  throw new Error('@modelcontextprotocol/sdk is not installed: run npm ci in tests/e2e');
}
const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = await import(
  '@modelcontextprotocol/sdk/client/streamableHttp.js'
);

// ctest allows 120 s; the guard ends everything well before, the testbed included.
installGlobalGuard(100_000);
const kTestTimeout = { timeout: 20_000 };
const kHookTimeout = { timeout: 20_000 };

const kReports = new URL('../fixtures/reports/', import.meta.url);
// {now, tz, reports: [{file, tool, arguments}]}
const kGolden = JSON.parse(readFileSync(new URL('cases.json', kReports), 'utf8'));
// The fixture account's main project, and one whose to-do set and board are not on record.
const kMain = 3300417852;
const kNoBoard = 3300411900;

describe('the tools through an SDK client', () => {
  let testbed;
  let client;
  let clientErrors;

  before(async () => {
    testbed = await startConnectedTestbed({ TESTBED_NOW: kGolden.now, TZ: kGolden.tz });
    const transport = new StreamableHTTPClientTransport(new URL(`${testbed.urls.service}/mcp`));
    client = new Client({ name: 'quillmere-e2e-tools', version: '1.0.0' });
    clientErrors = [];
    client.onerror = (error) => clientErrors.push(error);
    await client.connect(transport);
  }, kHookTimeout);

  after(async () => {
    await client?.close().catch(() => {});
    await testbed?.dispose();
  }, kHookTimeout);

  test('every tool answers the report in its file', kTestTimeout, async (t) => {
    assert.ok(kGolden.reports.length > 0);
    // Every tool the service lists has at least one report on file.
    const listed = (await client.listTools()).tools.map(({ name }) => name).sort();
    const covered = [...new Set(kGolden.reports.map(({ tool }) => tool))].sort();
    assert.deepEqual(covered, listed);
    for (const { file, tool, arguments: args } of kGolden.reports) {
      await t.test(file, async () => {
        const expected = readFileSync(new URL(file, kReports), 'utf8');
        const result = await client.callTool({ name: tool, arguments: args });
        assert.deepEqual(
          { isError: result.isError, content: result.content },
          { isError: false, content: [{ type: 'text', text: expected }] },
        );
      });
    }
  });

  test('failures come back as tool errors', kTestTimeout, async (t) => {
    const failures = [
      ['no project_id', 'basecamp_project_status', {}, 'Error: project_id is required'],
      [
        'a project_id in a string',
        'basecamp_get_open_todos',
        { project_id: String(kMain) },
        'Error: project_id is required',
      ],
      ['a blank query', 'basecamp_find_project', { query: ' \t ' }, 'Error: query is required'],
      [
        'a project the account does not have',
        'basecamp_get_recent_activity',
        { project_id: 1 },
        'Error: Basecamp 404 Not Found: {"status":404,"error":"Not Found"}',
      ],
      [
        'the to-do set of a project that has none on record',
        'basecamp_get_open_todos',
        { project_id: kNoBoard },
        'Error: Basecamp 404 Not Found: {"status":404,"error":"Not Found"}',
      ],
    ];
    for (const [label, name, args, text] of failures) {
      await t.test(label, async () => {
        const result = await client.callTool({ name, arguments: args });
        assert.deepEqual(
          { isError: result.isError, content: result.content },
          { isError: true, content: [{ type: 'text', text }] },
        );
      });
    }
  });

  test('the client reported no errors of its own', kTestTimeout, () => {
    assert.deepEqual(clientErrors, []);
  });
});
