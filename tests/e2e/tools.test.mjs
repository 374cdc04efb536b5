// Calls the seven tools with the official MCP TypeScript SDK client against the testbed, which
// starts connected and serves the recorded fixture account, and compares every report with the
// text an assistant must read. Dates relative to today are worked out here from the local clock,
// as the service does.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { installGlobalGuard, startTestbed } from './lib/testbed.mjs';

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

const kTestbed =
  process.env.TESTBED_BIN ||
  fileURLToPath(new URL('../../build/release/tests/testbed', import.meta.url));
if (!existsSync(kTestbed)) {
  throw new Error(`no testbed binary at ${kTestbed}: build it or set TESTBED_BIN`);
}

// ctest allows 120 s; the guard ends everything well before, the testbed included.
installGlobalGuard(100_000);
const kTestTimeout = { timeout: 20_000 };
const kHookTimeout = { timeout: 20_000 };

const kDash = '\u2014';
const kApp = 'https://3.basecamp.com/310487265';
const kMain = { id: 3300417852, name: `Harbor Lights ${kDash} Spring Campaign` };
const kNoBoard = { id: 3300411900, name: 'Archive digitisation' };

// The projects of the fixture account in the API's order.
const kProjects = [
  [3300418904, 'Q1 Hiring 🚀'],
  [3300418417, `Café Rebrand ${kDash} Phase 2`],
  [3300417852, `Harbor Lights ${kDash} Spring Campaign`],
  [3300417311, 'Website maintenance 2026'],
  [3300416980, 'Warehouse move (Zürich)'],
  [3300416502, 'Annual report'],
  [3300416044, 'Brand guidelines v3'],
  [3300415577, 'Internal: IT refresh'],
  [3300415120, 'Podcast season 4'],
  [3300414689, 'Onboarding kit'],
  [3300414203, `Trade show ${kDash} Utrecht`],
  [3300413760, 'Customer interviews'],
  [3300413288, 'Pricing page experiment'],
  [3300412806, 'Office & facilities'],
  [3300412355, 'Newsletter'],
  [3300411900, 'Archive digitisation'],
  [3300411432, 'Support rota'],
  [3300410961, 'Kestrel Works HQ'],
];

// The open to-dos of the main project in report order: undated ones first, as the lists give
// them, then by due date. Contents as cleaned: the literal <img> and <picture> of one to-do are
// taken for tags. The loose to-do under the to-do set is not on any list and never shows.
const kTodos = [
  [7204419103, 'Set up analytics goals', null, ''],
  [7204419107, 'Compress hero video below 4 MB', null, 'Tomasz Wierzba'],
  [7204419110, 'Favicon + social preview image', null, 'Ines Vallejo'],
  [7204419113, 'Redirects from the old campaign URLs', null, ''],
  [7204419115, 'Staging password for the client preview', null, 'Tomasz Wierzba'],
  [7204419117, '404 page copy', null, ''],
  [7204419202, 'Get quotes from three printers', null, 'Ines Vallejo, Oskar Lindqvist'],
  [7204419108, 'Book photographer for the harbour shoot', '2026-10-15', 'Renata Okafor'],
  [7204419100, 'Write hero headline options', '2026-10-27', 'Oskar Lindqvist'],
  [
    7204419101,
    'Confirm “final” copy & pricing with Harbor Lights',
    '2026-10-30',
    'Renata Okafor, Dara Whitcombe',
  ],
  [7204419200, 'Order banner proofs', '2026-10-31', 'Renata Okafor'],
  [7204419102, 'Swap tags for on the landing page', '2026-11-03', 'Tomasz Wierzba'],
  [
    7204419112,
    'Decide on the domain: harborlights.example vs. harbor-lights.example',
    '2026-11-04',
    'Renata Okafor',
  ],
  [7204419201, 'Check bleed & crop marks on the flyer PDF', '2026-11-06', 'Oskar Lindqvist'],
  [7204419104, 'Cookie banner: check wording with legal', '2026-11-10', 'Ines Vallejo'],
  [
    7204419105,
    'Accessibility pass (contrast, focus order, alt text)',
    '2026-11-12',
    'Tomasz Wierzba, Ines Vallejo',
  ],
  [7204419106, `Übersetzung prüfen ${kDash} DE/FR 🇩🇪🇫🇷`, '2026-11-14', 'Oskar Lindqvist'],
  [7204419203, `Window decal sizes ${kDash} measure shopfront`, '2026-11-18', ''],
  [7204419109, 'Draft FAQ section', '2026-11-20', ''],
  [
    7204419111,
    'Load test the sign-up form',
    '2026-11-21',
    'Tomasz Wierzba, Oskar Lindqvist, Renata Okafor',
  ],
  [7204419116, 'Newsletter sign-up double opt-in', '2026-11-25', 'Oskar Lindqvist'],
  [7204419204, 'Approve final print run with Dara', '2026-11-28', 'Dara Whitcombe'],
  [7204419114, 'Footer links audit', '2026-12-01', 'Ines Vallejo'],
  [7204419118, 'Go-live checklist', '2026-12-02', 'Renata Okafor, Tomasz Wierzba'],
];

// The board's posts, newest first.
const kMessages = [
  [7204419307, `Launch plan v2 ${kDash} pricing & timeline 🚀`, 'Renata Okafor', '2026-11-03'],
  [7204419306, 'Photos from the harbour shoot', 'Oskar Lindqvist', '2026-10-31'],
  [7204419305, `Re: copy tone ${kDash} "friendly, not folksy"`, 'Oskar Lindqvist', '2026-10-28'],
  [7204419304, 'Weekly update (w/c 19 Oct)', 'Renata Okafor', '2026-10-23'],
  [7204419302, 'Questions from Harbor Lights', 'Dara Whitcombe', '2026-10-09'],
  [7204419301, 'Kickoff notes', 'Renata Okafor', '2026-09-30'],
];

// The timeline in the API's order: created_at, title line, details (null: none), link (null:
// none). Excerpts that repeat the title, or that are missing, give no details line.
const kBucket = `${kApp}/buckets/3300417852`;
const kEvents = [
  [
    '2026-11-03T14:51:36.742Z',
    `On “Landing page”, Renata O. checked off a to-do ${kDash} Renata Okafor ${kDash} 2026-11-03`,
    'Pick the hero photo',
    `${kBucket}/todos/7204419150`,
  ],
  [
    '2026-11-03T09:02:55.010Z',
    `Tomasz W. commented on “Launch plan v2 ${kDash} pricing & timeline 🚀” ${kDash} Tomasz Wierzba ${kDash} 2026-11-03`,
    'Dates look fine, but the 25 Nov teaser clashes with the newsletter & the podcast drop…',
    `${kBucket}/messages/7204419307#__recording_7204419500`,
  ],
  [
    '2026-11-03T08:40:12.377Z',
    `Renata O. added a new message called “Launch plan v2 ${kDash} pricing & timeline 🚀” ${kDash} Renata Okafor ${kDash} 2026-11-03`,
    'Hi all, Plan v2 is in Docs & Files. Short version: Site goes live 2 Dec Print run the week before…',
    `${kBucket}/messages/7204419307`,
  ],
  [
    '2026-11-02T18:30:00.000Z',
    `3 people were chatting ${kDash} Tomasz Wierzba ${kDash} 2026-11-02`,
    'Tomasz, Oskar, Ines',
    `${kBucket}/chats/7204418805`,
  ],
  [
    '2026-11-02T10:04:51.337Z',
    `Ines V. added a new file called “Harbor Lights – print layout.pdf” ${kDash} Ines Vallejo ${kDash} 2026-11-02`,
    null,
    `${kBucket}/uploads/7204419411`,
  ],
  [
    '2026-11-01T16:20:44.915Z',
    `On “Calendar”, Renata O. added an event ${kDash} Renata Okafor ${kDash} 2026-11-01`,
    'Go-live call with Harbor Lights',
    `${kBucket}/schedule_entries/7204419620`,
  ],
  [
    '2026-10-31T17:55:40.118Z',
    `Oskar L. added a new message called “Photos from the harbour shoot” ${kDash} Oskar Lindqvist ${kDash} 2026-10-31`,
    'A first pick from Thursday evening. More in the vault.',
    `${kBucket}/messages/7204419306`,
  ],
  [
    '2026-10-30T11:11:11.111Z',
    `Renata O. changed who can access this project ${kDash} Renata Okafor ${kDash} 2026-10-30`,
    'Ines Vallejo was granted access.',
    null,
  ],
  [
    '2026-10-30T09:45:02.640Z',
    `Tomasz W. answered “What did you work on this week?” ${kDash} Tomasz Wierzba ${kDash} 2026-10-30`,
    'Landing page grid, the swap, and a lot of reviewing.',
    `${kBucket}/question_answers/7204419710`,
  ],
  [
    '2026-10-29T08:00:00.000Z',
    `On “Landing page”, Tomasz W. added ${kDash} Tomasz Wierzba ${kDash} 2026-10-29`,
    'Swap tags for on the landing page',
    `${kBucket}/todos/7204419102`,
  ],
  [
    '2026-10-28T13:21:09.806Z',
    `Oskar L. added a new message called “Re: copy tone ${kDash} "friendly, not folksy"” ${kDash} Oskar Lindqvist ${kDash} 2026-10-28`,
    "Can we keep it friendly without the puns? Agreed. I've rewritten the hero and the FAQ intro; the is now 6 words.",
    `${kBucket}/messages/7204419305`,
  ],
  [
    '2026-10-27T15:33:21.004Z',
    `On “Design review”, Ines V. added a card ${kDash} Ines Vallejo ${kDash} 2026-10-27`,
    'Review mobile nav',
    `${kBucket}/card_tables/cards/7204419810`,
  ],
  [
    '2026-10-26T07:12:40.220Z',
    `Oskar L. added a new document called “Copy deck v1” ${kDash} Oskar Lindqvist ${kDash} 2026-10-26`,
    'Hero, sub-hero, three benefit blocks, FAQ.',
    `${kBucket}/documents/7204419905`,
  ],
  [
    '2026-10-24T08:31:27.112Z',
    `On “Print & signage”, Renata O. checked off a to-do ${kDash} Renata Okafor ${kDash} 2026-10-24`,
    'Pick paper stock',
    `${kBucket}/todos/7204419250`,
  ],
  [
    '2026-10-23T16:00:00.000Z',
    `Renata O. added a new message called “Weekly update (w/c 19 Oct)” ${kDash} Renata Okafor ${kDash} 2026-10-23`,
    'Done: wireframes, photographer booked. Next: copy deck, cookie banner. Risks: domain decision is still open.',
    `${kBucket}/messages/7204419304`,
  ],
  [
    '2026-10-15T10:00:00.000Z',
    `On “Landing page”, Renata O. checked off a to-do ${kDash} Renata Okafor ${kDash} 2026-10-15`,
    'Moodboard sign-off',
    `${kBucket}/todos/7204419140`,
  ],
  [
    '2026-10-09T12:47:33.590Z',
    `Dara W. added a new message called “Questions from Harbor Lights” ${kDash} Dara Whitcombe ${kDash} 2026-10-09`,
    'Hello team! A few questions from our side: Can the site work in Dutch too? Who hosts it after launch?…',
    `${kBucket}/messages/7204419302`,
  ],
  [
    '2026-10-01T09:00:00.000Z',
    `On “To-dos”, Renata O. added ${kDash} Renata Okafor ${kDash} 2026-10-01`,
    'Send kickoff recap to Harbor Lights',
    `${kBucket}/todos/7204419290`,
  ],
  [
    '2026-09-30T15:02:00.000Z',
    `Renata O. added a new message called “Kickoff notes” ${kDash} Renata Okafor ${kDash} 2026-09-30`,
    'Welcome to the project! Agenda, goals and who-does-what are below.',
    `${kBucket}/messages/7204419301`,
  ],
  [
    '2026-09-30T14:25:02.990Z',
    `Renata O. changed who can access this project ${kDash} Renata Okafor ${kDash} 2026-09-30`,
    'Tomasz Wierzba and Oskar Lindqvist were granted access.',
    null,
  ],
  [
    '2026-09-30T14:25:00.512Z',
    `Renata O. started a new project called “Harbor Lights ${kDash} Spring Campaign” ${kDash} Renata Okafor ${kDash} 2026-09-30`,
    null,
    `${kApp}/projects/3300417852`,
  ],
];

// ---- What the reports must say ------------------------------------------------------------------

const pad = (n) => String(n).padStart(2, '0');

// Today in the local time zone as YYYY-MM-DD (the testbed gets the same TZ).
function todayLocal() {
  const now = new Date();
  return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

// The same wall-clock time `days` local calendar days ago, in milliseconds.
function cutoffMs(days) {
  const cutoff = new Date();
  cutoff.setDate(cutoff.getDate() - days);
  return cutoff.getTime();
}

// Whole local calendar days from the given local day to today.
function daysSince(year, month, day) {
  const now = new Date();
  const today = Date.UTC(now.getFullYear(), now.getMonth(), now.getDate());
  return Math.round((today - Date.UTC(year, month - 1, day)) / 86_400_000);
}

function projectsReport() {
  const entries = kProjects.map(
    ([id, name]) => `- ${name} [ID ${id}] ${kDash} active\n  ${kApp}/projects/${id}\n`,
  );
  return `Projects (${entries.length}):\n${entries.join('')}`;
}

function todosReport({ overdue, limit }) {
  const today = todayLocal();
  let todos = kTodos.filter(([, , due]) => !overdue || (due !== null && due < today));
  todos = todos.slice(0, limit);
  const lines = todos.map(([id, content, due, assignees]) => {
    const people = assignees ? ` ${kDash} ${assignees}` : '';
    return `- ${content} ${kDash} due ${due ?? 'no due date'}${people}\n  ${kBucket}/todos/${id}\n`;
  });
  const kind = overdue ? 'overdue' : 'open';
  return (
    `${kMain.name} ${kDash} ${todos.length} ${kind} to-dos\n` +
    (lines.length ? lines.join('') : 'No matching to-dos found.\n')
  );
}

function messagesReport(limit) {
  const lines = kMessages
    .slice(0, limit)
    .map(
      ([id, subject, creator, day]) =>
        `- ${subject} ${kDash} ${creator} ${kDash} ${day}\n  ${kBucket}/messages/${id}\n`,
    );
  return (
    `${kMain.name} ${kDash} recent messages\n` +
    (lines.length ? lines.join('') : 'No messages found.\n')
  );
}

function activityReport(days, limit) {
  const cutoff = cutoffMs(days);
  const lines = kEvents
    .filter(([created]) => Date.parse(created) >= cutoff)
    .slice(0, limit)
    .map(([, first, details, link]) => {
      let text = `- ${first}\n`;
      if (details !== null) text += `  Comment/details: ${details}\n`;
      if (link !== null) text += `  ${link}\n`;
      return text;
    });
  return (
    `${kMain.name} ${kDash} activity from last ${days} days\n` +
    (lines.length ? lines.join('') : 'No recent activity found.\n')
  );
}

function statusReport() {
  return (
    `LIVE BASECAMP STATUS\nProject: ${kMain.name} [ID ${kMain.id}]\n` +
    `${todosReport({ overdue: false, limit: 25 })}\n\n` +
    `${todosReport({ overdue: true, limit: 25 })}\n\n` +
    `${messagesReport(5)}\n\n` +
    activityReport(7, 15)
  );
}

// ---- The calls ----------------------------------------------------------------------------------

describe('the seven tools through an SDK client', () => {
  let testbed;
  let client;
  let clientErrors;

  before(async () => {
    testbed = await startTestbed(kTestbed, { TESTBED_TOKEN: '1' });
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

  // Each call and the text it must give; `expected` is computed when the call is made, so that
  // dates relative to today match the moment of the call.
  const calls = [
    ['list projects', 'basecamp_list_projects', {}, () => projectsReport()],
    [
      'list archived projects',
      'basecamp_list_projects',
      { status: 'archived', limit: 10 },
      () => 'Projects (0):\n',
    ],
    [
      'find a project',
      'basecamp_find_project',
      { query: 'HARBOR' },
      () => `- ${kMain.name} [ID ${kMain.id}]\n  ${kApp}/projects/${kMain.id}\n`,
    ],
    [
      'find with a leading blank',
      'basecamp_find_project',
      { query: ' rebrand' },
      () => `- Café Rebrand ${kDash} Phase 2 [ID 3300418417]\n  ${kApp}/projects/3300418417\n`,
    ],
    [
      'find nothing',
      'basecamp_find_project',
      { query: 'harbour' },
      () => 'No matching projects found.',
    ],
    [
      'open to-dos',
      'basecamp_get_open_todos',
      { project_id: kMain.id },
      () => todosReport({ overdue: false, limit: 100 }),
    ],
    [
      'the first five open to-dos',
      'basecamp_get_open_todos',
      { project_id: kMain.id, limit: 5.9 },
      () => todosReport({ overdue: false, limit: 5 }),
    ],
    [
      'overdue to-dos',
      'basecamp_get_overdue_todos',
      { project_id: kMain.id, limit: 1 },
      () => todosReport({ overdue: true, limit: 200 }),
    ],
    [
      'recent messages',
      'basecamp_get_recent_messages',
      { project_id: kMain.id },
      () => messagesReport(10),
    ],
    [
      'the three newest messages',
      'basecamp_get_recent_messages',
      { project_id: kMain.id, limit: 3 },
      () => messagesReport(3),
    ],
    [
      'messages of a project without a board',
      'basecamp_get_recent_messages',
      { project_id: kNoBoard.id },
      () => 'No message board enabled for this project.',
    ],
    [
      'activity of the last week',
      'basecamp_get_recent_activity',
      { project_id: kMain.id },
      () => activityReport(7, 50),
    ],
    [
      'activity since 20 October',
      'basecamp_get_recent_activity',
      { project_id: kMain.id, days: daysSince(2026, 10, 20), limit: 50 },
      () => activityReport(daysSince(2026, 10, 20), 50),
    ],
    [
      'all activity, at most 12 events',
      'basecamp_get_recent_activity',
      { project_id: kMain.id, days: daysSince(2026, 9, 1), limit: 12 },
      () => activityReport(daysSince(2026, 9, 1), 12),
    ],
    [
      'status snapshot',
      'basecamp_project_status',
      { project_id: kMain.id },
      () => statusReport(),
    ],
    [
      'status of a project whose to-do set and timeline cannot be read',
      'basecamp_project_status',
      { project_id: kNoBoard.id },
      () =>
        `LIVE BASECAMP STATUS\nProject: ${kNoBoard.name} [ID ${kNoBoard.id}]\n\n\n\n\n` +
        'No message board enabled for this project.\n\n',
    ],
  ];

  test('every tool answers its report', kTestTimeout, async (t) => {
    for (const [label, name, args, expected] of calls) {
      await t.test(label, async () => {
        const result = await client.callTool({ name, arguments: args });
        assert.deepEqual(
          { isError: result.isError, content: result.content },
          { isError: false, content: [{ type: 'text', text: expected() }] },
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
        { project_id: String(kMain.id) },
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
        { project_id: kNoBoard.id },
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
