// The switcher popover: vault cards, a new local vault, joining by code, and
// the ways to settings and the closed-vault home.
import { useRef, useState } from 'react';
import * as cmd from '../ipc';
import { useAppStore } from '../store';
import { modLabel } from '../ui';
import type { PanelMode } from '../ui';
import { rowLine, type VaultRow } from './switcherRows';
import { slots } from './useSwitcher';
import { useVaultIcon, VaultTile } from './VaultTile';

interface Props {
  rows: VaultRow[];
  mode: PanelMode;
  onHover: { onPointerEnter(e: React.PointerEvent): void; onPointerLeave(): void };
  onPin(): void;
  onClose(): void;
  onChoose(row: VaultRow): void;
}

const platform = () => document.documentElement.dataset.platform ?? 'other';

function focusStep(menu: HTMLElement, step: 1 | -1) {
  const items = [...menu.querySelectorAll<HTMLElement>('[role^="menuitem"]:not([disabled])')];
  if (!items.length) return;
  const at = items.indexOf(document.activeElement as HTMLElement);
  items[(at + step + items.length) % items.length].focus();
}

export function VaultSwitcher(props: Props) {
  const vault = useAppStore((s) => s.vault);
  const signedIn = useAppStore((s) => s.authStatus === 'signed-in');
  const sync = useAppStore((s) => slots(s));
  const closeLocalVault = useAppStore((s) => s.closeLocalVault);
  const menuRef = useRef<HTMLDivElement>(null);
  const mod = modLabel(platform());
  const anyLocal = props.rows.some((r) => r.kind === 'local');
  const current = props.rows.find((r) => r.current);

  const manage = signedIn ? sync.requestAccountSettings : sync.requestSettings;
  const settingsHint = (() => {
    if (current?.kind === 'synced') {
      const n = sync.members?.length ?? 0;
      const pending = sync.pendingInvitations?.length ?? 0;
      return `${n} ${n === 1 ? 'member' : 'members'}${pending ? ` +${pending}` : ''}`;
    }
    return signedIn ? 'Local' : 'Turn on sync';
  })();

  return (
    <div className={`vault-switcher is-${props.mode}`} role="menu" aria-label="Vaults" ref={menuRef} data-no-drag
      {...props.onHover} onPointerDown={props.onPin} onFocus={props.onPin}
      onKeyDown={(e) => {
        if (e.target instanceof HTMLInputElement) return;
        if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
          e.preventDefault();
          focusStep(menuRef.current!, e.key === 'ArrowDown' ? 1 : -1);
        }
      }}>
      <div className="vault-switcher-rows">
        {props.rows.map((row, i) => (
          <VaultCard key={row.key} row={row} hint={`${mod}${i + 1}`} onChoose={props.onChoose} />
        ))}
      </div>
      <div className="menu-sep" role="separator" />
      <InlineField label="New vault" placeholder="Vault name" action="Create"
        run={async (name) => {
          const parent = await cmd.getVaultsRoot();
          const info = await cmd.createVault(parent, name);
          props.onClose();
          await useAppStore.getState().adoptOpenedVault(info, { seed: true });
        }} />
      {signedIn && sync.joinVault && (
        <InlineField label="Join with code" placeholder="Join code, e.g. K7MPX2RA" action="Join" upper
          run={async (code) => {
            await sync.joinVault!(code);
            props.onClose();
          }} />
      )}
      {(signedIn || anyLocal) && manage && (
        <button type="button" role="menuitem" className="menu-item" onClick={() => { props.onClose(); manage('vaults'); }}>
          <span className="menu-item-label">Manage vaults</span>
        </button>
      )}
      {vault && (
        <>
          <div className="menu-sep" role="separator" />
          {sync.requestSettings && (
            <button type="button" role="menuitem" className="menu-item" onClick={() => { props.onClose(); sync.requestSettings!('general'); }}>
              <span className="menu-item-label">Vault settings</span>
              <span className="menu-item-hint">{settingsHint}</span>
            </button>
          )}
          <button type="button" role="menuitem" className="menu-item" onClick={() => { props.onClose(); void closeLocalVault(); }}>
            <span className="menu-item-label">Home</span>
            <span className="menu-item-hint">Close vault</span>
          </button>
        </>
      )}
    </div>
  );
}

function VaultCard(props: { row: VaultRow; hint: string; onChoose(row: VaultRow): void }) {
  const { row } = props;
  const orgs = useAppStore((s) => s.organizations) as { id: string; logo?: string | null }[];
  const logo = row.orgId ? orgs.find((o) => o.id === row.orgId)?.logo : undefined;
  const icon = useVaultIcon({ path: row.path, orgId: row.orgId, logo });
  return (
    <button type="button" role="menuitemradio" aria-checked={row.current} className={`vault-row${row.current ? ' is-current' : ''}`}
      title={row.kind === 'local' ? row.path : undefined} onClick={() => props.onChoose(row)}>
      <VaultTile icon={icon} name={row.name} size="sm" />
      <span className="vault-row-text">
        <span className="vault-row-name">{row.name}</span>
        <span className="vault-row-line">{rowLine(row)}</span>
      </span>
      <kbd className="vault-row-hint">{props.hint}</kbd>
      {row.current && (
        <svg className="checkmark checkmark-sm vault-row-tick" viewBox="0 0 16 16" aria-hidden="true"><path d="M3.5 8.5l3 3 6-7" /></svg>
      )}
    </button>
  );
}

function InlineField(props: { label: string; placeholder: string; action: string; upper?: boolean; run(value: string): Promise<void> }) {
  const [open, setOpen] = useState(false);
  const [value, setValue] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const trimmed = value.trim();
  const submit = async () => {
    if (busy || !trimmed) return;
    setBusy(true);
    setError(null);
    try {
      await props.run(trimmed);
    } catch (err) {
      setError(cmd.errorText(err));
    } finally {
      setBusy(false);
    }
  };
  if (!open) {
    return (
      <button type="button" role="menuitem" className="menu-item" onClick={() => setOpen(true)}>
        <svg className="menu-item-icon" viewBox="0 0 16 16" aria-hidden="true"><path d="M8 3.5v9M3.5 8h9" /></svg>
        <span className="menu-item-label">{props.label}</span>
      </button>
    );
  }
  return (
    <form className="inline-field" onSubmit={(e) => { e.preventDefault(); void submit(); }}>
      <div className="inline-field-row">
        <input className="field" autoFocus aria-label={props.label} placeholder={props.placeholder} value={value}
          spellCheck={props.upper ? false : undefined} autoCapitalize={props.upper ? 'characters' : undefined}
          onChange={(e) => { setValue(props.upper ? e.target.value.toUpperCase() : e.target.value); setError(null); }}
          onKeyDown={(e) => {
            if (e.key !== 'Escape') return;
            e.preventDefault();
            e.stopPropagation();
            setOpen(false);
            setValue('');
            setError(null);
          }} />
        <button type="submit" className="btn btn--primary" disabled={busy || !trimmed}>{props.action}</button>
      </div>
      {error && <p className="inline-field-error" role="alert">{error}</p>}
    </form>
  );
}
