// Drives the service with the official MCP TypeScript SDK client over Streamable HTTP, the way an
// assistant would, and checks what the client sees and what the server logs about it.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { installGlobalGuard, startService } from './lib/service.mjs';

const kSdkPackage = new URL(
  './node_modules/@modelcontextprotocol/sdk/package.json',
  import.meta.url,
);
if (!existsSync(kSdkPackage)) {
  throw new Error('@modelcontextprotocol/sdk is not installed: run npm ci in tests/e2e');
}
const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport, StreamableHTTPError } = await import(
  '@modelcontextprotocol/sdk/client/streamableHttp.js'
);

const kBinary =
  process.env.QUILLMERE_BIN ||
  fileURLToPath(new URL('../../build/release/quillmere', import.meta.url));
if (!existsSync(kBinary)) {
  throw new Error(`no server binary at ${kBinary}: build it or set QUILLMERE_BIN`);
}

// ctest allows 120 s; the guard ends everything well before, servers included.
installGlobalGuard(100_000);
const kTestTimeout = { timeout: 20_000 };
const kHookTimeout = { timeout: 20_000 };
const kLogDeadlineMs = 5_000;

const kProtocolVersion = '2025-06-18';
const kServerInfo = { name: 'quillmark', version: '1.0.0' };
const kAnnotations = {
  readOnlyHint: true,
  destructiveHint: false,
  idempotentHint: true,
  openWorldHint: false,
};

// What tools/list must give, in order.
const kCatalogue = [
  {
    name: 'basecamp_list_projects',
    description: 'List visible Basecamp projects. Read-only.',
    properties: ['limit', 'status'],
    required: undefined,
  },
  {
    name: 'basecamp_find_project',
    description: 'Find Basecamp projects by partial name. Read-only.',
    properties: ['query'],
    required: ['query'],
  },
  {
    name: 'basecamp_get_open_todos',
    description:
      'Get incomplete to-dos for a project, including assignees and due dates. Read-only.',
    properties: ['limit', 'project_id'],
    required: ['project_id'],
  },
  {
    name: 'basecamp_get_overdue_todos',
    description: 'Get incomplete project to-dos whose due date is before today. Read-only.',
    properties: ['project_id'],
    required: ['project_id'],
  },
  {
    name: 'basecamp_get_recent_messages',
    description: 'Get recent message-board posts for a project. Read-only.',
    properties: ['limit', 'project_id'],
    required: ['project_id'],
  },
  {
    name: 'basecamp_get_recent_activity',
    description: 'Get recent activity events for a project. Read-only.',
    properties: ['days', 'limit', 'project_id'],
    required: ['project_id'],
  },
  {
    name: 'basecamp_project_status',
    description:
      'Produce a compact live status snapshot: open/overdue to-dos, recent messages, ' +
      'and recent activity. Read-only.',
    properties: ['project_id'],
    required: ['project_id'],
  },
];

// Tool calls and the single text item each must answer. Names the service does not know keep
// failing this way once the tools exist; calls of the real tools join this table then.
const kToolCalls = [
  {
    label: 'a name without the prefix',
    name: 'list_projects',
    isError: true,
    text: 'Error: unknown tool "list_projects"',
  },
  {
    label: 'a known name in other letter case',
    name: 'Basecamp_List_Projects',
    isError: true,
    text: 'Error: unknown tool "Basecamp_List_Projects"',
  },
  {
    label: 'a known name with a trailing blank',
    name: 'basecamp_list_projects ',
    arguments: { limit: 5 },
    isError: true,
    text: 'Error: unknown tool "basecamp_list_projects "',
  },
  {
    label: 'printable non-ASCII stays as it is',
    name: 'café_ü',
    isError: true,
    text: 'Error: unknown tool "café_ü"',
  },
];

// A fetch for the transport that remembers every exchange, so the request log can be checked
// against what the client really sent.
class RecordingFetch {
  exchanges = [];
  #pending = new Set();

  fetch = (url, init = {}) => {
    const request = {
      method: init.method ?? 'GET',
      path: new URL(String(url)).pathname,
      headers: new Headers(init.headers),
    };
    const reply = fetch(url, init).then(
      (response) => {
        this.exchanges.push({ ...request, status: response.status });
        return response;
      },
      (error) => {
        this.exchanges.push({ ...request, error });
        throw error;
      },
    );
    this.#pending.add(reply);
    reply.then(
      () => this.#pending.delete(reply),
      () => this.#pending.delete(reply),
    );
    return reply;
  };

  // Resolves once no request is in flight; the transport opens its event stream without
  // awaiting it, so a turn of the event loop passes before each look.
  async settled() {
    do {
      await new Promise((resolve) => setImmediate(resolve));
      await Promise.allSettled([...this.#pending]);
    } while (this.#pending.size > 0);
  }
}

// One running server and the clients connected to it.
class Session {
  recorder = new RecordingFetch();
  #clients = [];

  constructor(env) {
    this.env = env;
  }

  async start() {
    this.service = await startService(kBinary, this.env);
  }

  // A connected SDK client; `errors` collects what the client reports outside of calls.
  async connect({ headers, query = '' } = {}) {
    const url = new URL(`${this.service.url}/mcp${query}`);
    const transport = new StreamableHTTPClientTransport(url, {
      fetch: this.recorder.fetch,
      requestInit: headers ? { headers } : undefined,
    });
    const client = new Client({ name: 'quillmere-e2e', version: '1.0.0' });
    const errors = [];
    client.onerror = (error) => errors.push(error);
    this.#clients.push(client);
    await client.connect(transport);
    return { client, transport, errors };
  }

  async dispose() {
    await Promise.allSettled(this.#clients.map((client) => client.close()));
    await this.service?.dispose();
  }

  failureContext() {
    return `server stderr:\n${this.service?.log() ?? '(not started)'}`;
  }

  // The log holds the two start-up lines, then exactly one line per request that got an
  // answer: the health checks of the start and every exchange of the clients.
  async assertLogMatchesRequests() {
    await this.recorder.settled();
    const failed = this.recorder.exchanges.filter((exchange) => exchange.error);
    assert.deepEqual(
      failed.map((e) => `${e.method} ${e.path}: ${e.error.message}`),
      [],
      'requests of the client that got no answer',
    );
    const expected = [
      ...Array(this.service.healthChecks).fill('GET /health'),
      ...this.recorder.exchanges.map((e) => `${e.method} ${e.path}`),
    ].sort();

    // A request's line is written once its reply is out, so it may trail the reply a little.
    const deadline = Date.now() + kLogDeadlineMs;
    let text;
    for (;;) {
      text = this.service.log();
      const complete = text.endsWith('\n') && text.split('\n').length - 1 >= 2 + expected.length;
      if (complete || Date.now() >= deadline) break;
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    assert.ok(text.endsWith('\n'), `the log does not end with a newline: ${JSON.stringify(text)}`);
    const lines = text.slice(0, -1).split('\n');

    const stamp = String.raw`\d{4}/\d\d/\d\d \d\d:\d\d:\d\d`;
    const [listening, health, ...requests] = lines;
    assert.match(
      listening ?? '',
      new RegExp(`^${stamp} Quillmere listening on 127\\.0\\.0\\.1:${this.service.port}$`),
    );
    assert.match(
      health ?? '',
      new RegExp(`^${stamp} Health: ${escapeRegExp(this.env.PUBLIC_URL)}/health$`),
    );
    const requestLine = new RegExp(
      `^${stamp} ([A-Z]+) (\\S+) (0s|[1-9]\\d{0,2}ms|(\\d+h)?(\\d+m)?\\d+(\\.\\d{1,3})?s)$`,
    );
    const logged = requests.map((line) => {
      const match = requestLine.exec(line);
      assert.ok(match, `unexpected log line: ${JSON.stringify(line)}`);
      return `${match[1]} ${match[2]}`;
    });
    assert.deepEqual(logged.sort(), expected);
  }
}

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// Runs `body`; on failure the server's log goes to the test's diagnostics.
async function withServerLog(t, session, body) {
  try {
    await body();
  } catch (error) {
    t.diagnostic(session.failureContext());
    throw error;
  }
}

function assertToolResult(result, { isError, text }) {
  assert.deepEqual(
    { isError: result.isError, content: result.content },
    { isError, content: [{ type: 'text', text }] },
  );
}

describe('an SDK client on an open endpoint', () => {
  let session;
  let connection;

  before(async () => {
    session = new Session({ PUBLIC_URL: 'http://127.0.0.1:3100' });
    await session.start();
    connection = await session.connect();
  }, kHookTimeout);

  after(async () => {
    await session?.dispose();
  }, kHookTimeout);

  test('initialization reports the server and negotiates the protocol version', kTestTimeout, (t) =>
    withServerLog(t, session, async () => {
      const { client, transport } = connection;
      assert.deepEqual(client.getServerVersion(), kServerInfo);
      assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
      assert.equal(transport.protocolVersion, kProtocolVersion);
      assert.equal(transport.sessionId, undefined, 'the service issues no session');

      // initialize, the initialized notification, and the GET by which the transport asks for an
      // event stream; the service has none and must say so with 405, or the client keeps asking.
      await session.recorder.settled();
      const opening = session.recorder.exchanges.map((e) => ({
        request: `${e.method} ${e.path}`,
        status: e.status,
        version: e.headers.get('mcp-protocol-version'),
      }));
      assert.deepEqual(opening, [
        { request: 'POST /mcp', status: 200, version: null },
        { request: 'POST /mcp', status: 202, version: kProtocolVersion },
        { request: 'GET /mcp', status: 405, version: kProtocolVersion },
      ]);
    }),
  );

  test('tools/list gives the seven read-only tools in order', kTestTimeout, (t) =>
    withServerLog(t, session, async () => {
      const { tools, nextCursor } = await connection.client.listTools();
      assert.equal(nextCursor, undefined);
      assert.deepEqual(
        tools.map((tool) => tool.name),
        kCatalogue.map((entry) => entry.name),
      );
      for (const [index, entry] of kCatalogue.entries()) {
        const tool = tools[index];
        const where = `tool ${entry.name}`;
        assert.equal(tool.description, entry.description, where);
        assert.equal(tool.inputSchema.type, 'object', where);
        assert.equal(tool.inputSchema.additionalProperties, false, where);
        assert.deepEqual(Object.keys(tool.inputSchema.properties).sort(), entry.properties, where);
        // The list tool has no required key at all, not an empty list.
        const hasRequired = Object.hasOwn(tool.inputSchema, 'required');
        assert.equal(hasRequired, entry.required !== undefined, where);
        assert.deepEqual(tool.inputSchema.required, entry.required, where);
        assert.deepEqual(tool.annotations, kAnnotations, where);
      }
    }),
  );

  test('ping resolves with an empty result', kTestTimeout, (t) =>
    withServerLog(t, session, async () => {
      assert.deepEqual(await connection.client.ping(), {});
    }),
  );

  test('tool calls answer one text item', kTestTimeout, async (t) => {
    for (const call of kToolCalls) {
      await t.test(call.label, (st) =>
        withServerLog(st, session, async () => {
          const result = await connection.client.callTool({
            name: call.name,
            arguments: call.arguments ?? {},
          });
          assertToolResult(result, call);
        }),
      );
    }
  });

  test('every later request carries the negotiated protocol version', kTestTimeout, (t) =>
    withServerLog(t, session, async () => {
      await session.recorder.settled();
      const later = session.recorder.exchanges.slice(1);
      assert.ok(later.length >= 5, `only ${later.length} requests after initialize`);
      for (const exchange of later) {
        assert.equal(exchange.headers.get('mcp-protocol-version'), kProtocolVersion);
      }
      assert.deepEqual(connection.errors, [], 'errors the client reported');
    }),
  );

  test('the log holds the start-up lines and one line per request', kTestTimeout, (t) =>
    withServerLog(t, session, async () => {
      await session.recorder.settled();
      await connection.client.close();
      await session.assertLogMatchesRequests();
    }),
  );
});

describe('an SDK client on an endpoint with a key', () => {
  const key = 'e2e key: s3cr3t/+=';
  let session;

  before(async () => {
    session = new Session({ PUBLIC_URL: 'http://localhost:9', MCP_API_KEY: key });
    await session.start();
  }, kHookTimeout);

  after(async () => {
    await session?.dispose();
  }, kHookTimeout);

  test('clients without the right key are refused with 401', kTestTimeout, async (t) => {
    const refused = [
      { label: 'no key', headers: undefined },
      { label: 'a wrong key', headers: { Authorization: 'Bearer not-the-key' } },
      { label: 'a lower-case bearer prefix', headers: { Authorization: `bearer ${key}` } },
      { label: 'a wrong query key', query: '?key=not-the-key' },
    ];
    for (const { label, headers, query } of refused) {
      await t.test(label, (st) =>
        withServerLog(st, session, async () => {
          await assert.rejects(session.connect({ headers, query }), (error) => {
            assert.ok(error instanceof StreamableHTTPError, `not an HTTP error: ${error}`);
            assert.equal(error.code, 401);
            assert.equal(
              error.message,
              'Streamable HTTP error: Error POSTing to endpoint: {"error":"unauthorized"}\n',
            );
            return true;
          });
        }),
      );
    }
  });

  test('clients with the key are served', kTestTimeout, async (t) => {
    const accepted = [
      { label: 'a bearer header', headers: { Authorization: `Bearer ${key}` } },
      { label: 'the key in the query', query: `?key=${encodeURIComponent(key)}` },
    ];
    for (const { label, headers, query } of accepted) {
      await t.test(label, (st) =>
        withServerLog(st, session, async () => {
          const { client, errors } = await session.connect({ headers, query });
          assert.deepEqual(client.getServerVersion(), kServerInfo);
          assert.deepEqual(await client.ping(), {});
          const { tools } = await client.listTools();
          assert.deepEqual(
            tools.map((tool) => tool.name),
            kCatalogue.map((entry) => entry.name),
          );
          assertToolResult(await client.callTool({ name: kToolCalls[0].name }), kToolCalls[0]);
          await session.recorder.settled();
          await client.close();
          assert.deepEqual(errors, [], 'errors the client reported');
        }),
      );
    }
  });

  test('the log holds the start-up lines and one line per request', kTestTimeout, (t) =>
    withServerLog(t, session, () => session.assertLogMatchesRequests()),
  );
});
