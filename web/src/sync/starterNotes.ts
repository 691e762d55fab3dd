// The starter set written into a new, empty vault, in writing order. The
// notes link to each other so the tree, the backlinks and the graph have
// something to show, and the AGENTS.md files brief AI assistants.
export interface StarterNote {
  path: string;
  content: string;
}

const tick = '`';
const code = (s: string) => tick + s + tick;

export const STARTER_NOTES: StarterNote[] = [
  {
    path: 'Welcome.md',
    content: `# Welcome to ORLA Quill

ORLA Quill keeps your notes as plain Markdown files in a folder on your disk. Nothing is locked away: every note is a file you can open, back up or move with any other tool.

- **Local files.** The folder is the vault. Edit a note here or in another editor; ORLA Quill picks up the change.
- **Live co-editing.** Turn on sync and your team edits the same note at the same time, each cursor in its own colour.
- **An AI that edits too.** Connect an assistant and it reads and writes the same notes you do, following the rules in ${code('AGENTS.md')}.

## Where to start

1. Read [[How ORLA Quill works]] for a short tour.
2. Open [[The graph view]] to see how these starter notes link together.
3. Press **Ctrl+N** for a new note and **Ctrl+P** to search.

Delete these notes whenever you like; they are only here to get you going.
`,
  },
  {
    path: 'AGENTS.md',
    content: `---
type: guide
status: active
tags: [meta, routing, guide]
---

# Rules for AI assistants in this vault

This vault is a folder of Markdown notes shared by people and AI assistants. Read this file first, every session.

## Session start-up

1. Read this file.
2. Read the ${code('AGENTS.md')} of the folder you are about to work in.
3. Search the vault for the topic before you write anything.

## Routing

| Folder | What lives there | When to write there |
|---|---|---|
| ${code('Getting Started/')} | Guides to the app and its conventions | Only when a guide is out of date |
| ${code('Concepts/')} | Evergreen notes, one idea each | A new idea worth keeping |
| ${code('Examples/')} | Working notes: projects, meetings, reading, reviews | Day-to-day work |

## Where work lands

- New work notes go into ${code('Examples/')} unless a folder's own rules say otherwise.
- A new idea that will outlive the project becomes its own note in ${code('Concepts/')}.
- Never write at the top of the vault except to update this file.

## Folder indexes

Every folder has an ${code('AGENTS.md')} index. When you add, rename or remove a note, update the index of its folder in the same change.

## Search before creating

Search titles and text first. Extend an existing note rather than starting a near-duplicate, and link related notes with ${code('[[Note title]]')}; a heading is ${code('[[Note title#Heading]]')}.

## Working beside people

- People may be editing the same note right now. Make small, focused edits and leave text you do not understand as it is.
- Never delete a note someone else wrote; propose it in the note instead.
- Keep each note's front matter; add properties rather than rewriting them.

## Sources of truth

- The notes in this vault are the record. If a chat, a ticket and a note disagree, say so in the note.
- Dates are written as ${code('YYYY-MM-DD')}.

## Communication style

Plain, short sentences. Lead with the answer, then the detail. Use lists for steps and tables for comparisons.

## Why this file is called AGENTS.md

${code('AGENTS.md')} is the common name coding agents and assistants look for when they open a folder, so any tool you connect finds these rules without being told.
`,
  },
  {
    path: 'Getting Started/AGENTS.md',
    content: `---
type: index
status: active
tags: [getting-started, guide]
---

# Getting Started

The guides to ORLA Quill itself: how notes, links, sync and assistants work here.

| Guide | About |
|---|---|
| How ORLA Quill works | A short tour of the app |
| Keyboard shortcuts | The first shortcuts to learn |
| Working with your AI | Connecting an assistant to this vault |
| Collaborating with your team | Sync, live editing and sharing |

## Rules

- These notes describe the app; keep them accurate and short.
- Do not put work notes here; they belong in ${code('Examples/')}.
- Link to these guides with ${code('[[Guide title]]')} rather than copying their text.
`,
  },
  {
    path: 'Getting Started/How ORLA Quill works.md',
    content: `# How ORLA Quill works

## Every note is a file

A vault is a folder. Each note is a Markdown file in it, and folders in the vault are folders on disk. Read more in [[Local-first notes]].

## Links

Type ${code('[[')} to link to another note. Every note shows the notes that link to it, see [[Wikilinks and backlinks]], and [[The graph view]] draws the whole web.

## Properties

A block of front matter at the top of a note holds its properties: a type, a status, tags, dates. The property panel above the note edits them without touching the YAML by hand.

## Live collaboration

Turn on sync to share a vault with your team. Everyone edits the same notes at the same time; see [[Collaborating with your team]].

## The AI over MCP

An assistant connected over MCP reads and edits your notes like a teammate; see [[Working with your AI]].

Next: [[Keyboard shortcuts]].
`,
  },
  {
    path: 'Getting Started/Keyboard shortcuts.md',
    content: `# Keyboard shortcuts

The first ones to learn:

| Shortcut | What it does |
|---|---|
| Ctrl+N | New note |
| Ctrl+P | Search every note (Ctrl+K too, outside the editor) |
| Ctrl+W | Close the tab |
| Ctrl+Tab / Ctrl+Shift+Tab | Next / previous tab |
| Ctrl+Shift+H | Go to the Home note (in a note it highlights the selection) |
| Ctrl+G | Open [[The graph view]] |
| Ctrl+S | Save now (notes also save as you type) |
| Ctrl+B / Ctrl+I | Bold / italic |
| Ctrl+K in a note | Make the selection a link |

## While typing

| Type | To get |
|---|---|
| ${code('[[')} | A link to another note, see [[Wikilinks and backlinks]] |
| ${code('#')} | A tag |
| ${code('/')} at the start of a line | The block menu: headings, lists, tasks, tables |

Back to [[How ORLA Quill works]].
`,
  },
  {
    path: 'Getting Started/Working with your AI.md',
    content: `# Working with your AI

An assistant can read and edit this vault the way a teammate does.

## Connect over MCP

1. Open the vault settings and create an MCP connection token.
2. Add the connection to your assistant with that token.
3. Ask it to read ${code('AGENTS.md')} first; the rules there keep its notes tidy.

## Or open the folder in a coding agent

The vault is a plain folder, so a coding agent can work in it directly. It finds ${code('AGENTS.md')} on its own.

## Good first requests

- "Split this note into [[Atomic notes]]."
- "File everything in the [[Ideas inbox]] into the right notes."
- "Draft this week's [[Weekly review]] from my notes."

Assistants work beside people; see [[Collaborating with your team]]. Back to [[How ORLA Quill works]].
`,
  },
  {
    path: 'Getting Started/Collaborating with your team.md',
    content: `# Collaborating with your team

## Sync

Turn on sync to keep a vault in step with the server. Your files stay on your disk; sync copies changes both ways.

## Live co-editing

Open the same note as a teammate and you both edit it at once, each cursor in its own colour. Typical uses: [[Meeting notes]] taken together, or a project plan like [[Website launch]].

## Per-folder sharing

Share the whole vault, or keep some folders private or read-only for some people.

An assistant can join in too: [[Working with your AI]]. Back to [[How ORLA Quill works]].
`,
  },
  {
    path: 'Concepts/AGENTS.md',
    content: `---
type: index
status: active
tags: [concepts, guide]
---

# Concepts

Evergreen notes: one idea each, written to last beyond any one project.

| Note | Idea |
|---|---|
| Local-first notes | Your files live on your device first |
| Wikilinks and backlinks | Links in both directions |
| Maps of Content | Hub notes for a cluster of notes |
| Atomic notes | One idea per note |
| Daily notes | One page per day |
| The graph view | Seeing the links as a map |

When you add a concept note, add a row here.
`,
  },
  {
    path: 'Concepts/Local-first notes.md',
    content: `# Local-first notes

Local-first means your notes live on your own device first, and the network is an extra.

- You can read and write with no connection at all.
- The files are yours: plain Markdown that any editor can open, today and in twenty years.
- Sync, when you turn it on, copies changes between devices and people; it is not where the notes live.

This is how ORLA Quill is built; see [[How ORLA Quill works]] and, for the shared side, [[Collaborating with your team]].
`,
  },
  {
    path: 'Concepts/Wikilinks and backlinks.md',
    content: `# Wikilinks and backlinks

A wikilink is a note title in double square brackets. It links by name, so it keeps working when the note moves to another folder.

- Link to a heading with ${code('[[Note#Heading]]')}, and show other text with ${code('[[Note|text]]')}.
- Every link is also a backlink: the target note lists the notes that point to it.

Links are what turn [[Atomic notes]] into a web of ideas. [[Daily notes]] link to what happened that day, [[Maps of Content]] link to whole clusters, and [[The graph view]] shows it all at once.
`,
  },
  {
    path: 'Concepts/Maps of Content.md',
    content: `# Maps of Content

A Map of Content is a hub note: a short page that links to every note on one topic, with a line on why each matters.

- Start one when a topic has grown past a handful of [[Atomic notes]].
- Keep it as an outline; the ideas themselves stay in their own notes.
- It is built from [[Wikilinks and backlinks]], so it never goes stale when notes move.
`,
  },
  {
    path: 'Concepts/Atomic notes.md',
    content: `# Atomic notes

One idea per note, stated in the title.

- Small notes are easy to link, reuse and rewrite.
- Write the idea in your own words; quote sources separately.
- When a note holds two ideas, split it.

The idea comes from [[How to Take Smart Notes]]. Raw thoughts can wait in the [[Ideas inbox]]; link finished notes with [[Wikilinks and backlinks]] and gather them in [[Maps of Content]].
`,
  },
  {
    path: 'Concepts/Daily notes.md',
    content: `# Daily notes

One page per day, named by its date, for whatever happened: meetings, tasks, stray thoughts.

- Keep it rough; it is a log, not a finished note.
- Move anything worth keeping into the [[Ideas inbox]] or its own note.
- Link people, projects and ideas with [[Wikilinks and backlinks]] so the day shows up on their pages.

At the end of the week, read the days back in the [[Weekly review]].
`,
  },
  {
    path: 'Concepts/The graph view.md',
    content: `# The graph view

The graph view draws every note as a dot and every link as a line between two dots.

- Open it with **Ctrl+G** (see [[Keyboard shortcuts]]).
- Clusters show topics; a note with many lines is a hub, often one of your [[Maps of Content]].
- A dot with no lines is a note nobody links to yet.

These starter notes already form a small web around [[Welcome]]. Every line is one of your [[Wikilinks and backlinks]].
`,
  },
  {
    path: 'Examples/AGENTS.md',
    content: `---
type: index
status: active
tags: [examples, guide]
---

# Examples

Sample working notes to copy or delete.

| Note | Kind |
|---|---|
| Reading list | Books and articles to read |
| How to Take Smart Notes | Notes on a book |
| Website launch | A project |
| Meeting notes | A meeting |
| Ideas inbox | An inbox for loose ideas |
| Weekly review | A weekly checklist |

New working notes go here; add a row when you add one.
`,
  },
  {
    path: 'Examples/Reading list.md',
    content: `---
type: list
status: active
tags: [reading]
---

# Reading list

## Reading now

- [ ] [[How to Take Smart Notes]] by Sönke Ahrens

## Up next

- [ ] A book on writing clearly
- [ ] An article saved from the [[Ideas inbox]]

## Done

- [x] Something short to start with

Turn what you read into [[Atomic notes]], one idea each.
`,
  },
  {
    path: 'Examples/How to Take Smart Notes.md',
    content: `---
type: book
status: reading
tags: [reading, note-taking]
author: Sönke Ahrens
---

# How to Take Smart Notes

From the [[Reading list]].

## Key ideas

- Write [[Atomic notes]]: one idea, in your own words.
- Link each new note to the notes it touches; see [[Wikilinks and backlinks]].
- Let structure grow from the links, with [[Maps of Content]] as entry points, instead of planning folders up front.

## Quotes

> Writing is not the outcome of thinking; it is the medium in which thinking takes place.
`,
  },
  {
    path: 'Examples/Website launch.md',
    content: `---
type: project
status: active
tags: [project]
due: 2026-06-30
---

# Website launch

## Goal

A new website live by the end of June.

## Tasks

- [x] Agree on the page list
- [ ] Write the copy
- [ ] Review the design with the team
- [ ] Go live

## Log

- Kick-off: see [[Meeting notes]].
- Progress is checked in the [[Weekly review]].

Everyone edits this note together; see [[Collaborating with your team]].
`,
  },
  {
    path: 'Examples/Meeting notes.md',
    content: `---
type: meeting
status: done
tags: [meeting]
---

# Meeting notes

**Topic:** kick-off for the [[Website launch]]

## Notes

- Taken live by everyone at once; see [[Collaborating with your team]].
- The page list is agreed; copy is next.

## Decisions

- Launch at the end of June.

## Actions

- [ ] Draft the copy
- [ ] Put open questions in the [[Ideas inbox]]
- [ ] Check progress in the next [[Weekly review]]
`,
  },
  {
    path: 'Examples/Ideas inbox.md',
    content: `---
type: inbox
status: active
tags: [inbox]
---

# Ideas inbox

Drop loose ideas here, one line each. Empty it during the [[Weekly review]].

- A landing page section for the [[Website launch]]
- Turn the notes on [[How to Take Smart Notes]] into [[Atomic notes]]
- Keep [[Daily notes]] for a month and see what sticks
- Why [[Local-first notes]] matter for a team
`,
  },
  {
    path: 'Examples/Weekly review.md',
    content: `---
type: checklist
status: active
tags: [review]
---

# Weekly review

Once a week, about half an hour:

- [ ] Read this week's [[Daily notes]]
- [ ] Empty the [[Ideas inbox]]: file, link or delete each line
- [ ] Turn anything worth keeping into [[Atomic notes]]
- [ ] Check the [[Website launch]] tasks
- [ ] Open [[The graph view]] and link the notes that stand alone
- [ ] Start next week from [[Welcome]] or your Home note
`,
  },
];
