import { useEffect, useLayoutEffect, useRef, useState, type RefObject } from 'react';
import { chatPrepare, chatSetup, onChat, type ChatSetup } from '../../api/chat';
import { LiveDot, TextLink, ToolbarIcon } from '../../components/Button';
import { Icon } from '../../components/Icon';
import { ProgressBar } from '../../components/Progress';
import { SidebarItem } from '../../components/Sidebar';
import { Tooltip } from '../../components/Tooltip';
import { PromptComposer } from '../hub/ComposerControls';
import { PagePane } from '../hub/PagePane';
import { SidebarRow } from '../hub/SidebarRow';
import type { AssistantMessage, Message } from './conversation';
import { Chats, useChats } from './engine';
import { gigabytes } from '../video/format';
import { Markdown } from './Markdown';
import { ToolCard } from './ToolCard';
import '../video/video.css';
import './chat.css';

export const SUGGESTIONS = [
  'Make a video of a fox running through fresh snow at dawn',
  'Draw a cosy wooden cabin by a lake at dusk',
  'Explain how a GPU makes pictures, simply',
  'Help me write a short birthday message for a friend',
];

// Nearer the bottom than this, the list follows what is written.
const PIN_SLACK_PX = 80;

/** Where Chat's model is, or null until known. */
export function useChatSetup(): ChatSetup | null {
  const [setup, setSetup] = useState<ChatSetup | null>(null);
  useEffect(() => {
    let alive = true;
    // chat_setup is answered in no fixed order: once an event has spoken, an answer read before it is stale.
    let heardEvent = false;
    const stop = onChat((e) => {
      if (e?.kind !== 'setup' || !e.setup) return;
      heardEvent = true;
      setSetup(e.setup);
    });
    chatSetup().then(
      (s) => {
        if (alive && !heardEvent && s && typeof s === 'object') setSetup(s);
      },
      () => {},
    );
    return () => {
      alive = false;
      stop();
    };
  }, []);
  return setup;
}

export function SetupLine({ setup }: { setup: ChatSetup | null }) {
  if (!setup || setup.state === 'READY') return null;
  if (setup.state === 'FAILED') {
    // A missing engine program is no failed download: its sentence says what to install.
    const text = setup.engineMissing === true ? (setup.error ?? '') : `Tarn's chat model did not download: ${setup.error ?? ''}`;
    return (
      <div className="ct-setup">
        <span className="body2 ct-setup__text ct-setup__text--error">{text}</span>{' '}
        <TextLink text="Try again" onClick={() => chatPrepare().catch(() => {})} />
      </div>
    );
  }
  if (setup.state === 'DOWNLOADING') {
    const progress = typeof setup.progress === 'number' ? setup.progress : 0;
    return (
      <div className="ct-setup">
        <span className="body2 ct-setup__text">
          {`Getting Tarn ready · downloading ${setup.modelName}, ${Math.round(progress * 100)}% of ${gigabytes(setup.bytes ?? 0)}. You can type now; it answers once it's in.`}
        </span>
        <div className="ct-setup__bar">
          <ProgressBar progress={progress} height={4} />
        </div>
      </div>
    );
  }
  return (
    <div className="ct-setup">
      <span className="body2 ct-setup__text">Getting Tarn ready…</span>
    </div>
  );
}

interface ComposerProps {
  text: string;
  onText: (text: string) => void;
  ready: boolean;
  busy: boolean;
  onSend: () => void;
  onStop: () => void;
  inputRef: RefObject<HTMLTextAreaElement | null>;
}

export function Composer({ text, onText, ready, busy, onSend, onStop, inputRef }: ComposerProps) {
  const canSend = !busy && text.trim() !== '';
  return (
    <PromptComposer
      inputRef={inputRef}
      text={text}
      onText={onText}
      label="Message"
      placeholder={ready ? 'Message Tarn' : 'Message Tarn: it answers as soon as its model is in'}
      canSend={canSend}
      onSend={onSend}
      generating={busy}
      onStop={onStop}
      tools={<span className="caption ct-composer__hint">Shift+Enter for a new line</span>}
    />
  );
}

const textOf = (m: AssistantMessage) =>
  m.parts
    .flatMap((p) => (p.kind === 'text' && p.text.trim() !== '' ? [p.text] : []))
    .join('\n\n')
    .trim();

export function ReplyView({ message, live }: { message: AssistantMessage; live: boolean }) {
  const last = message.parts[message.parts.length - 1];
  const thinking = live && (!last || (last.kind === 'text' && last.text === ''));
  const text = textOf(message);
  return (
    <div className="ct-reply">
      {message.parts.map((p, i) =>
        p.kind === 'text' ? (
          p.text.trim() !== '' && <Markdown key={`text-${i}`} text={p.text} />
        ) : (
          <div className="ct-reply__tools" key={p.run.callId}>
            <ToolCard run={p.run} live={live} />
          </div>
        ),
      )}
      {thinking && (
        <div className="ct-thinking" role="status" aria-label="Tarn is writing">
          <span />
          <span />
          <span />
        </div>
      )}
      {message.error && <div className="body2 ct-reply__error">{message.error}</div>}
      {!live && text !== '' && (
        <div className="ct-reply__actions">
          <ToolbarIcon icon="copy" hint="Copy" onClick={() => navigator.clipboard?.writeText(text).catch(() => {})} />
        </div>
      )}
    </div>
  );
}

export function MessageList({ messages, busy }: { messages: readonly Message[]; busy: boolean }) {
  const list = useRef<HTMLDivElement>(null);
  const pinned = useRef(true);
  useLayoutEffect(() => {
    const el = list.current;
    if (el && pinned.current) el.scrollTop = el.scrollHeight;
  });
  const onScroll = () => {
    const el = list.current;
    if (el) pinned.current = el.scrollHeight - el.scrollTop - el.clientHeight < PIN_SLACK_PX;
  };
  return (
    <div className="ct-list" ref={list} onScroll={onScroll}>
      <div className="ct-list__column">
        {messages.map((m, i) =>
          m.role === 'user' ? (
            <div className="ct-user" key={m.id}>
              <div className="ct-user__bubble body1">{m.text}</div>
            </div>
          ) : (
            <ReplyView key={m.id} message={m} live={busy && i === messages.length - 1} />
          ),
        )}
      </div>
    </div>
  );
}

export function ChatScreen() {
  const { conversation, busy, shown } = useChats();
  const setup = useChatSetup();
  const [text, setText] = useState('');
  const input = useRef<HTMLTextAreaElement>(null);
  const messages = conversation?.messages ?? [];

  // On the page's first showing the switcher may hold the focus, and keeps it; a conversation shown later takes it.
  const firstShow = useRef(true);
  useEffect(() => {
    const first = firstShow.current;
    firstShow.current = false;
    const held = document.activeElement;
    if (first && held && held !== document.body) return;
    input.current?.focus({ preventScroll: true });
  }, [shown]);
  // The greeting's composer and the dock's are two elements: a caret in the one that went moves over.
  const showsList = messages.length > 0;
  useEffect(() => {
    if (document.activeElement === document.body) input.current?.focus({ preventScroll: true });
  }, [showsList]);

  const send = (what: string) => {
    if (what.trim() === '' || busy) return;
    Chats.send(what);
    setText('');
  };
  const composer = (
    <Composer
      text={text}
      onText={setText}
      ready={setup?.state === 'READY'}
      busy={busy}
      onSend={() => send(text)}
      onStop={() => shown !== null && Chats.stop(shown)}
      inputRef={input}
    />
  );

  if (messages.length === 0) {
    return (
      <PagePane className="ct-page">
        <div className="ct-welcome">
          <div className="ct-welcome__inner">
            <h1 className="ct-welcome__title">What can I help with?</h1>
            <SetupLine setup={setup} />
            {composer}
            <div className="ct-suggestions">
              {SUGGESTIONS.map((s) => (
                <button key={s} type="button" className="ct-suggestion body2" onClick={() => send(s)}>
                  {s}
                </button>
              ))}
            </div>
            <div className="caption ct-welcome__note">
              Everything runs on this computer. Tarn asks before it downloads a model to make videos or pictures.
            </div>
          </div>
        </div>
      </PagePane>
    );
  }
  return (
    <PagePane className="ct-page">
      <div className="ct-chat">
        <MessageList key={conversation?.id} messages={messages} busy={busy} />
        <div className="ct-dock">
          <SetupLine setup={setup} />
          {composer}
        </div>
      </div>
    </PagePane>
  );
}


export function ChatSidebar({ isCollapsed }: { isCollapsed: boolean }) {
  const { summaries, shown, working } = useChats();
  useEffect(() => {
    void Chats.refresh();
  }, []);
  const newChat = <SidebarItem icon="new-chat" label="New chat" isCollapsed={isCollapsed} isActive={shown === null} onClick={() => void Chats.show(null)} />;
  if (isCollapsed) return <div className="ct-sidebar">{newChat}</div>;
  return (
    <div className="ct-sidebar">
      <div className="tc-sidebar__heading caption">Chat</div>
      {newChat}
      <div className="tc-sidebar__heading caption">Recents</div>
      {summaries.length === 0 && <div className="caption ct-sidebar__empty">Your conversations appear here.</div>}
      {summaries.map((s) => (
        <SidebarRow key={s.id} active={s.id === shown} onOpen={() => void Chats.show(s.id)} className="ct-session">
          <span className="ct-session__title" title={s.title}>
            {s.title}
          </span>
          {working.has(s.id) ? (
            <LiveDot />
          ) : (
            <Tooltip text="Delete this conversation">
              <button
                type="button"
                className="ct-session__bin"
                aria-label="Delete this conversation"
                onClick={(e) => {
                  e.stopPropagation();
                  void Chats.remove(s.id);
                }}
              >
                <Icon name="trash" size={14} />
              </button>
            </Tooltip>
          )}
        </SidebarRow>
      ))}
    </div>
  );
}
