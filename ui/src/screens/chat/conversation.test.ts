import { describe, expect, it } from 'vitest';
import { echoes, promptOf, settled, SYSTEM_PROMPT, titleOf, TOOLS, toWire, type Conversation, type Message, type ToolRun } from './conversation';
import { renderMarkdown } from './Markdown';

const loneSurrogate = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;

describe('titleOf', () => {
  const a = (n: number) => 'a'.repeat(n);
  it.each([
    ['48 units: its own title', a(48), a(48)],
    ['49 units: cut at the last space after index 24', `${a(30)} ${a(18)}`, `${a(30)}…`],
    ['a space at index 24 is not far enough in', `${a(24)} ${a(30)}`, `${a(24)} ${a(23)}…`],
    ['no space in the first 48: cut at 48', a(60), `${a(48)}…`],
    ['white space runs and line breaks become one space', '  make\n\na   fox\t now ', 'make a fox now'],
    ['blank', ' \n\t ', 'New chat'],
    ['an emoji whole inside the 48 units stays', `${a(46)}😀${a(5)}`, `${a(46)}😀…`],
    ['an emoji across units 47 and 48 is not split', `${a(47)}😀${a(5)}`, `${a(47)}…`],
  ])('%s', (_name, text, title) => {
    const got = titleOf(text);
    expect(got).toBe(title);
    expect(loneSurrogate.test(got)).toBe(false);
    // The back end stores only text JSON can carry whole.
    expect(JSON.parse(JSON.stringify(got))).toBe(got);
  });
});

describe('promptOf', () => {
  it.each([
    ['a prompt with spaces around it', '{"prompt": "  a fox in snow  "}', 'a fox in snow'],
    ['an empty prompt beside a text', '{"prompt": "", "text": "  a cabin "}', 'a cabin'],
    ['a description when there is no prompt', '{"description": " dusk "}', 'dusk'],
    ['a JSON string', '"  a boat  "', 'a boat'],
    ['text that is not JSON', '  draw a cat  ', 'draw a cat'],
    ['an object with none of the keys', '{"subject": "owl"}', '{"subject": "owl"}'],
    ['another kind of JSON value', ' [1, 2] ', '[1, 2]'],
  ])('%s', (_name, args, prompt) => {
    expect(promptOf(args)).toBe(prompt);
  });
});

describe('echoes', () => {
  const prompt = 'A red fox running through fresh snow';
  it.each([
    ['60 % of the words are the prompt\'s', `${'fox '.repeat(6)}${'lovely '.repeat(4)}`, true],
    ['59 % are not enough', `${'snow '.repeat(59)}${'other '.repeat(41)}`, false],
    ['the prompt itself, in other case and with punctuation', 'A RED fox, running through fresh snow!', true],
    ['a reply without words never echoes', '… !!! 🎉', false],
    ['letters of any script and apostrophes make words', "Fuchs's Füchse", false],
  ])('%s', (_name, reply, expected) => {
    expect(echoes(reply, prompt)).toBe(expected);
  });
  it("takes Unicode letters and the apostrophe as word characters", () => {
    expect(echoes("Füchse don't", "füchse DON'T")).toBe(true);
  });
});

const run = (callId: string, fields: Partial<ToolRun> = {}): ToolRun => ({ callId, name: 'make_video', prompt: `prompt ${callId}`, status: 'done', ...fields });

describe('toWire', () => {
  it('sends a reply of [text A, tool 1, tool 2, text B] as A with two calls, two tool messages and B', () => {
    const messages: Message[] = [
      { id: 'u', role: 'user', text: 'make two' },
      {
        id: 'r',
        role: 'assistant',
        parts: [
          { kind: 'text', text: 'On ' },
          { kind: 'text', text: 'it.' },
          { kind: 'tool', run: run('c1', { result: 'Done one' }) },
          { kind: 'tool', run: run('c2', { name: 'make_image', status: 'stopped' }) },
          { kind: 'text', text: 'B' },
        ],
        error: 'not sent',
      },
    ];
    expect(JSON.stringify(toWire(messages).slice(1))).toBe(
      JSON.stringify([
        { role: 'user', content: 'make two' },
        {
          role: 'assistant',
          content: 'On it.',
          tool_calls: [
            { id: 'c1', type: 'function', function: { name: 'make_video', arguments: '{"prompt":"prompt c1"}' } },
            { id: 'c2', type: 'function', function: { name: 'make_image', arguments: '{"prompt":"prompt c2"}' } },
          ],
        },
        { role: 'tool', tool_call_id: 'c1', content: 'Done one' },
        { role: 'tool', tool_call_id: 'c2', content: 'The tool was stopped.' },
        { role: 'assistant', content: 'B' },
      ]),
    );
  });

  it('sends nothing for a reply without parts or with blank text only, and a run without text carries an empty content', () => {
    const messages: Message[] = [
      { id: 'u1', role: 'user', text: 'one' },
      { id: 'r1', role: 'assistant', parts: [] },
      { id: 'u2', role: 'user', text: 'two' },
      { id: 'r2', role: 'assistant', parts: [{ kind: 'text', text: '  \n' }] },
      { id: 'u3', role: 'user', text: 'three' },
      { id: 'r3', role: 'assistant', parts: [{ kind: 'tool', run: run('c3', { result: 'ok' }) }] },
    ];
    const wire = toWire(messages);
    expect(wire[0]).toEqual({ role: 'system', content: SYSTEM_PROMPT });
    expect(wire.slice(1).map((m) => m.role)).toEqual(['user', 'user', 'user', 'assistant', 'tool']);
    expect(wire[4]).toMatchObject({ role: 'assistant', content: '' });
  });
});

describe('the system prompt and the tools', () => {
  it('is the thirteen lines, without a final line feed', () => {
    expect(SYSTEM_PROMPT).toBe(`You are Tarn, a friendly, capable assistant that runs entirely on this person's own computer. Nothing they say leaves it.

Answer clearly and concisely. Use Markdown (short paragraphs, lists, code blocks) when it helps.

You can make things on this computer with tools:
- make_video: a short video clip, about two seconds, from a description.
- make_image: a picture from a description.

Call a tool only when the person asks you to make, create, draw, generate, render, animate or show a video, clip, picture, image, photo or drawing. Write the tool's prompt as a vivid visual description in English: the subject, what happens, the setting, the light, the style or camera. Never ask the person for permission or about downloads yourself: Tarn asks them when a model has to be downloaded first.

After a tool has run, the person already sees its result in the chat. Reply in one short sentence, with no links, file names or paths. If the tool failed or the person chose not to download its model, say so briefly and offer another way to help.

You cannot browse the web, open files or remember other conversations.`);
  });

  it('offers make_video then make_image, keys in their order', () => {
    expect(JSON.stringify(TOOLS)).toBe(
      '[{"type":"function","function":{"name":"make_video","description":"Make a short video clip (about two seconds) on this computer\'s GPU from a visual description.",' +
        '"parameters":{"type":"object","properties":{"prompt":{"type":"string","description":"What the clip shows: subject, action, setting, light, camera."}},"required":["prompt"]}}},' +
        '{"type":"function","function":{"name":"make_image","description":"Make a picture on this computer\'s GPU from a visual description.",' +
        '"parameters":{"type":"object","properties":{"prompt":{"type":"string","description":"What the picture shows: subject, setting, light, style."}},"required":["prompt"]}}}]',
    );
  });
});

describe('settled', () => {
  it('stops every run that had not ended and leaves the rest', () => {
    const user: Message = { id: 'u', role: 'user', text: 'hi' };
    const c: Conversation = {
      id: 'c',
      title: 't',
      updatedAt: 1,
      messages: [
        user,
        {
          id: 'r',
          role: 'assistant',
          parts: [
            { kind: 'tool', run: run('a', { status: 'asking' }) },
            { kind: 'tool', run: run('d', { status: 'downloading', progress: 0.4 }) },
            { kind: 'tool', run: run('w', { status: 'working', clipId: 'vid_1' }) },
            { kind: 'tool', run: run('x', { status: 'done', result: 'Done' }) },
            { kind: 'text', text: 'hello' },
          ],
        },
      ],
    };
    const out = settled(c);
    expect(out.messages[0]).toBe(user);
    const reply = out.messages[1];
    if (reply.role !== 'assistant') throw new Error('not a reply');
    const runs = reply.parts.flatMap((p) => (p.kind === 'tool' ? [[p.run.status, p.run.result]] : []));
    const stopped = ['stopped', 'The tool was stopped before it finished.'];
    expect(runs).toEqual([stopped, stopped, stopped, ['done', 'Done']]);
    expect(reply.parts[1]).toMatchObject({ run: { progress: 0.4 } });
  });
});

describe('renderMarkdown', () => {
  const dom = (text: string) => {
    const div = document.createElement('div');
    div.innerHTML = renderMarkdown(text);
    return div;
  };

  it.each([
    ['an HTML block', '<div onclick="go()">hi</div>', '<div onclick="go()">hi</div>'],
    ['inline HTML', 'a <b>bold</b> word', 'a <b>bold</b> word'],
    ['a script', '<script>alert(1)</script>', '<script>alert(1)</script>'],
  ])('shows %s as its text', (_name, text, shown) => {
    const div = dom(text);
    expect(div.textContent?.trim()).toBe(shown);
    expect(div.querySelectorAll('div, b, script')).toHaveLength(0);
  });

  it('draws a link as an underlined span with its escaped address as the tooltip, and never as a link', () => {
    const html = renderMarkdown("see [the *site*](https://example.org/it's) now");
    expect(html).toContain('title="https://example.org/it&#39;s"');
    const div = dom("see [the *site*](https://example.org/it's) now");
    const link = div.querySelector('span.ct-link');
    expect(link?.getAttribute('title')).toBe("https://example.org/it's");
    expect(link?.querySelector('em')?.textContent).toBe('site');
    expect(div.querySelector('a')).toBeNull();
  });

  it('keeps a quote in an address inside its attribute', () => {
    const link = dom('[q](<https://example.org/a"b>)').querySelector('span.ct-link');
    expect(link?.getAttribute('title')).toBe('https://example.org/a%22b');
    expect(link?.attributes).toHaveLength(2);
  });

  it('draws an image as its description and fetches nothing', () => {
    const div = dom('![a "cat" <here>](https://example.org/cat.png)');
    expect(div.querySelector('img')).toBeNull();
    expect(div.textContent?.trim()).toBe('a "cat" <here>');
  });

  it('draws tables, strikethrough and bare addresses, and no break for one line break', () => {
    const div = dom('| a | b |\n|---|---|\n| 1 | 2 |\n\n~~gone~~ and https://example.org/x\n\none\ntwo');
    expect([...div.querySelectorAll('th, td')].map((c) => c.textContent)).toEqual(['a', 'b', '1', '2']);
    expect(div.querySelector('s')?.textContent).toBe('gone');
    expect(div.querySelector('span.ct-link')?.getAttribute('title')).toBe('https://example.org/x');
    expect(div.querySelector('br')).toBeNull();
    expect([...div.querySelectorAll('p')].at(-1)?.textContent).toBe('one\ntwo');
  });

  it('escapes code and its language', () => {
    const div = dom('```x"><b>\n<i>no</i>\n```\n\n`<u>`');
    expect(div.querySelectorAll('b, i, u')).toHaveLength(0);
    expect(div.querySelector('pre code')?.textContent).toBe('<i>no</i>\n');
    expect(div.querySelector('p code')?.textContent).toBe('<u>');
  });
});
