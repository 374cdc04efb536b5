// What a user would run instead of the service: the official MCP TypeScript SDK, stateless over
// streamable HTTP, the way the SDK's own stateless example sets it up. Each POST /mcp gets a new
// server and a new transport answering plain JSON; GET and DELETE /mcp get 405. The seven tools
// carry the service's names, descriptions, schemas and annotations, and return a fixed text.
//
// Environment:
//   PORT      port on 127.0.0.1 (default 3201)
//   SDK_API   "mcpserver" (default): McpServer with registerTool and zod schemas, which the SDK
//             turns into JSON Schema on every tools/list;
//             "server": the low-level Server with setRequestHandler, tools/list answering the
//             service's catalogue as it is (CATALOGUE_FILE), to show the SDK without zod.
//   CATALOGUE_FILE  the catalogue for SDK_API=server (default: the repository's tests/fixtures/tools-list.json)

import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { createMcpExpressApp } from '@modelcontextprotocol/sdk/server/express.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';
import * as z from 'zod/v4';

const port = Number(process.env.PORT || 3201);
const api = process.env.SDK_API || 'mcpserver';
if (api !== 'mcpserver' && api !== 'server') {
    console.error(`SDK_API must be "mcpserver" or "server", not "${api}"`);
    process.exit(2);
}

const info = { name: 'quillmark', version: '1.0.0' };
const readOnly = { readOnlyHint: true, destructiveHint: false, idempotentHint: true, openWorldHint: false };
const fixedResult = async () => ({ content: [{ type: 'text', text: 'fixed result: this server reads no upstream' }] });

function highLevelServer() {
    const server = new McpServer(info);
    const projectId = z.int();
    const bounded = (def, max) => z.int().min(1).max(max).default(def);
    // .strict() gives "additionalProperties": false; .default() makes a property optional.
    const tools = [
        ['basecamp_list_projects', 'List visible Basecamp projects. Read-only.',
            { status: z.enum(['active', 'archived', 'trashed']).default('active'), limit: bounded(50, 100) }],
        ['basecamp_find_project', 'Find Basecamp projects by partial name. Read-only.',
            { query: z.string().describe('Partial project name') }],
        ['basecamp_get_open_todos', 'Get incomplete to-dos for a project, including assignees and due dates. Read-only.',
            { project_id: projectId, limit: bounded(100, 200) }],
        ['basecamp_get_overdue_todos', 'Get incomplete project to-dos whose due date is before today. Read-only.',
            { project_id: projectId }],
        ['basecamp_get_recent_messages', 'Get recent message-board posts for a project. Read-only.',
            { project_id: projectId, limit: bounded(10, 50) }],
        ['basecamp_get_recent_activity', 'Get recent activity events for a project. Read-only.',
            { project_id: projectId, days: bounded(7, 90), limit: bounded(50, 100) }],
        ['basecamp_project_status',
            'Produce a compact live status snapshot: open/overdue to-dos, recent messages, and recent activity. Read-only.',
            { project_id: projectId }],
    ];
    for (const [name, description, shape] of tools) {
        server.registerTool(name, { description, inputSchema: z.object(shape).strict(), annotations: readOnly }, fixedResult);
    }
    return server;
}

const catalogueFile = process.env.CATALOGUE_FILE
    || fileURLToPath(new URL('../../../tests/fixtures/tools-list.json', import.meta.url));
const catalogue = api === 'server' ? JSON.parse(readFileSync(catalogueFile, 'utf8')) : null;

function lowLevelServer() {
    const server = new Server(info, { capabilities: { tools: { listChanged: false } } });
    server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools: catalogue }));
    server.setRequestHandler(CallToolRequestSchema, fixedResult);
    return server;
}

const newServer = api === 'server' ? lowLevelServer : highLevelServer;

// Binds 127.0.0.1 and checks the Host header against localhost names.
const app = createMcpExpressApp();

app.get('/health', (req, res) => {
    const body = {
        account: '',
        connected: false,
        ok: true,
        service: 'quillmere',
        time: new Date().toISOString().replace(/\.\d+Z$/, 'Z'),
    };
    res.status(200).type('application/json').send(JSON.stringify(body) + '\n');
});

app.post('/mcp', async (req, res) => {
    const server = newServer();
    try {
        const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
        res.on('close', () => {
            transport.close();
            server.close();
        });
        await server.connect(transport);
        await transport.handleRequest(req, res, req.body);
    } catch (error) {
        console.error('MCP request failed:', error);
        if (!res.headersSent) {
            res.status(500).json({ jsonrpc: '2.0', error: { code: -32603, message: 'Internal server error' }, id: null });
        }
    }
});

const methodNotAllowed = (req, res) => {
    res.writeHead(405).end(JSON.stringify({ jsonrpc: '2.0', error: { code: -32000, message: 'Method not allowed.' }, id: null }));
};
app.get('/mcp', methodNotAllowed);
app.delete('/mcp', methodNotAllowed);

app.listen(port, '127.0.0.1', error => {
    if (error) {
        console.error(`cannot listen on 127.0.0.1:${port}:`, error.message);
        process.exit(1);
    }
    console.error(`SDK server (${api}) on 127.0.0.1:${port}`);
});

// The driver stops it by its PID with SIGTERM.
for (const signal of ['SIGINT', 'SIGTERM']) {
    process.on(signal, () => process.exit(0));
}
