// The sidebar header: the vault's tile, its name opening the switcher, and
// the folder path that copies itself.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useAppStore } from '../store';
import { showNotice } from '../sync';
import { onDragRegionMouseDown, vaultDigitFor, usePanelHover } from '../ui';
import { shortVaultPath, type VaultRow } from './switcherRows';
import { chooseRow, slots, switchUnderWay, useSwitcherRows } from './useSwitcher';
import { useVaultIcon, VaultTile } from './VaultTile';
import { VaultSwitcher } from './VaultSwitcher';
import { copyText } from './copyPath';
import './sidebar.css';

const platform = () => document.documentElement.dataset.platform ?? 'other';
const COPIED_MS = 1800;

export function SidebarHeader() {
  const vault = useAppStore((s) => s.vault);
  const switching = useAppStore((s) => s.switchingVault);
  const orgs = useAppStore((s) => s.organizations) as { id: string; name: string; logo?: string | null }[];
  const rootMissing = useAppStore((s) => !!slots(s).structureNotice?.rootMissing);
  const rows = useSwitcherRows();
  const panel = usePanelHover();
  const panelOpen = panel.mode !== 'closed';
  const headRef = useRef<HTMLDivElement>(null);
  const nameBtn = useRef<HTMLButtonElement>(null);
  const rowsRef = useRef<VaultRow[]>(rows);
  rowsRef.current = rows;
  const [target, setTarget] = useState<VaultRow | null>(null);
  const [copied, setCopied] = useState(false);

  // Ctrl+1..9 (Cmd on macOS) picks the row of that number.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented) return;
      const i = vaultDigitFor(e, platform());
      if (i === null || switchUnderWay()) return;
      const row = rowsRef.current[i];
      if (!row) return;
      e.preventDefault();
      if (!row.current) setTarget(row);
      void chooseRow(row);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  useEffect(() => {
    if (!switching) setTarget(null);
  }, [switching]);

  // Escape or a press outside the header closes the popover.
  const { open, close } = panel;
  useEffect(() => {
    if (!open) return;
    const onDown = (e: PointerEvent) => {
      if (!headRef.current?.contains(e.target as Node)) close();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented) return;
      const inside = headRef.current?.contains(document.activeElement);
      close();
      if (inside) nameBtn.current?.focus();
    };
    document.addEventListener('pointerdown', onDown, true);
    window.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('pointerdown', onDown, true);
      window.removeEventListener('keydown', onKey);
    };
  }, [open, close]);

  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(t);
  }, [copied]);

  const currentRow = rows.find((r) => r.current) ?? null;
  const shownRow = switching ? target ?? rows.find((r) => (switching.orgId ? r.orgId === switching.orgId : r.name === switching.name)) ?? null : currentRow;
  const org = shownRow?.orgId ? orgs.find((o) => o.id === shownRow.orgId) : undefined;
  const icon = useVaultIcon(shownRow ? { path: shownRow.path, orgId: shownRow.orgId, logo: org?.logo } : { path: vault?.path });
  if (!vault) return null;

  const name = switching?.name ?? (currentRow?.kind === 'synced' ? currentRow.name : vault.name);
  const pathLine = switching ? 'Switching…' : rootMissing ? 'Folder missing' : shortVaultPath(vault.path);

  const copy = async () => {
    panel.dismissPreview();
    try {
      await copyText(vault.path);
      setCopied(true);
    } catch {
      showNotice("Couldn't copy the vault path", 'error');
    }
  };
  // ArrowDown on the name opens the switcher and moves into it.
  const enterMenu = () => {
    if (panel.mode === 'closed') panel.toggle();
    else panel.pin();
    requestAnimationFrame(() => headRef.current?.querySelector<HTMLElement>('.vault-switcher [role^="menuitem"]')?.focus());
  };
  const hover = {
    onPointerEnter: (e: React.PointerEvent) => panel.hoverEnter(e),
    onPointerLeave: () => panel.hoverLeave(),
  };

  return (
    <div className="sidebar-head vault-head" data-drag-region onMouseDown={onDragRegionMouseDown} ref={headRef}>
      <button type="button" className="vault-tile-btn" aria-label={`Switch vault (${name})`} aria-haspopup="menu"
        aria-expanded={panelOpen} onClick={panel.toggle} {...hover}>
        <VaultTile icon={icon} name={name} />
      </button>
      <div className="vault-head-text">
        <div className="vault-name-row">
          <NameButton name={name} title={vault.path} open={panelOpen} onClick={panel.toggle} hover={hover} btnRef={nameBtn} onArrowDown={enterMenu} />
          {switching && <span className="spinner spinner-sm spinner-inherit" role="status" aria-label={`Switching to ${switching.name}`} />}
        </div>
        <button type="button" className={`vault-path${rootMissing && !switching ? ' is-missing' : ''}${copied ? ' is-copied' : ''}`}
          title={`Copy ${vault.path}`} aria-label="Copy vault folder path" disabled={!!switching} onClick={() => void copy()}>
          <span className="vault-path-text">{pathLine}</span>
          {copied && (
            <span className="vault-path-done" role="status" aria-label="Path copied">
              <svg className="checkmark checkmark-sm" viewBox="0 0 16 16" aria-hidden="true"><path d="M3.5 8.5l3 3 6-7" /></svg>
            </span>
          )}
        </button>
      </div>
      {panelOpen && (
        <VaultSwitcher rows={rows} mode={panel.mode} onHover={hover} onPin={panel.pin} onClose={panel.close}
          onChoose={(row) => {
            panel.close();
            if (!row.current) setTarget(row);
            void chooseRow(row);
          }} />
      )}
    </div>
  );
}

function NameButton(props: {
  name: string;
  title: string;
  open: boolean;
  onClick(): void;
  hover: { onPointerEnter(e: React.PointerEvent): void; onPointerLeave(): void };
  btnRef: React.RefObject<HTMLButtonElement | null>;
  onArrowDown(): void;
}) {
  const textRef = useRef<HTMLSpanElement>(null);
  const [fits, setFits] = useState(true);
  // The chevron goes when the name needs all but 55 pixels of its box.
  useLayoutEffect(() => {
    const text = textRef.current;
    const box = props.btnRef.current?.parentElement;
    if (!text || !box) return;
    const measure = () => setFits(text.scrollWidth <= box.clientWidth - 55 || box.clientWidth === 0);
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(measure);
    ro.observe(box);
    return () => ro.disconnect();
  }, [props.name, props.btnRef]);
  return (
    <button type="button" ref={props.btnRef} className="vault-name-btn" aria-haspopup="menu" aria-expanded={props.open}
      onClick={props.onClick} {...props.hover}
      onKeyDown={(e) => {
        if (e.key !== 'ArrowDown') return;
        e.preventDefault();
        props.onArrowDown();
      }}>
      <span key={props.name} ref={textRef} className="vault-name" title={props.title}>{props.name}</span>
      {fits && (
        <svg className="vault-chevron" viewBox="0 0 16 16" aria-hidden="true"><path d="M4.5 6.5L8 10l3.5-3.5" /></svg>
      )}
    </button>
  );
}
