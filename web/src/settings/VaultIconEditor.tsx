// The vault icon on the General page: a preset in a colour, or an uploaded image.
import { useEffect, useRef, useState } from 'react';
import {
  useAppStore, PALETTE, parseVaultIcon, VAULT_ICONS, VAULT_ICON_EVENT, addRecentIconUpload, readRecentIconUploads,
  readVaultIconValue, writeVaultIconValue,
} from '../store';
import { showNotice } from '../sync';
import { PresetIcon } from '../sidebar/presetIcons';
import { vaultIconFor } from '../sidebar';
import { ACCEPTED_IMAGES, encodeImageFile } from './imageEncoder';

const UPLOAD_FAILED = "Couldn't upload that image. Try a smaller PNG or JPG.";

export function VaultIconEditor(props: { synced: boolean; canEdit: boolean }) {
  const vault = useAppStore((s) => s.vault);
  const orgId = useAppStore((s) => (props.synced ? s.session?.activeOrganizationId ?? null : null));
  const logo = useAppStore((s) => s.organizations.find((o) => o.id === orgId)?.logo ?? null);
  const [, tick] = useState(0);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [tint, setTint] = useState<string | null>(null);
  const fileRef = useRef<HTMLInputElement>(null);
  useEffect(() => {
    const on = () => tick((n) => n + 1);
    window.addEventListener(VAULT_ICON_EVENT, on);
    return () => window.removeEventListener(VAULT_ICON_EVENT, on);
  }, []);
  const key = vault?.path ?? '';
  const stored = orgId ? logo : readVaultIconValue(key);
  const icon = vaultIconFor(orgId ? { orgId, logo } : { path: key });
  const colour = tint ?? (icon.kind === 'preset' ? icon.color : 'none');
  const edit = props.canEdit;

  const save = async (value: string | null) => {
    try {
      if (orgId) {
        await useAppStore.getState().setOrganizationLogo(orgId, value);
      } else writeVaultIconValue(key, value);
    } catch (err) {
      showNotice(`Couldn't change the vault icon — ${err instanceof Error ? err.message : String(err)}`, 'error');
    }
  };
  const upload = async (file: File) => {
    setBusy(true);
    setError(null);
    try {
      const value = await encodeImageFile(file);
      await save(value);
      addRecentIconUpload(value);
    } catch (err) {
      console.warn('[vault-icon] upload failed', err);
      const m = err instanceof Error ? err.message : '';
      setError(m.startsWith("That") ? m : UPLOAD_FAILED);
    } finally {
      setBusy(false);
    }
  };
  const recent = readRecentIconUploads().slice(0, 6);
  return (
    <section className="vault-icon-editor">
      <h3>Vault icon</h3>
      <p className="hint">{props.synced ? `Everyone in this vault sees this icon.${edit ? '' : ' Only an owner or admin can change it.'}` : 'Shown on this device only, until you turn on sync.'}</p>
      {edit && (
        <div className="vault-icon-actions">
          {parseVaultIcon(stored) && <button type="button" className="btn" onClick={() => void save(null)}>Reset</button>}
          <button type="button" className="btn" disabled={busy} onClick={() => fileRef.current?.click()}>{busy ? 'Uploading…' : 'Upload image'}</button>
          <input ref={fileRef} type="file" accept={ACCEPTED_IMAGES} hidden onChange={(e) => {
            const f = e.target.files?.[0];
            e.target.value = '';
            if (f) void upload(f);
          }} />
        </div>
      )}
      {error && <p className="auth-error" role="alert">{error}</p>}
      {edit && recent.length > 0 && (
        <div role="radiogroup" aria-label="Recent uploads" className="vault-icon-recent">
          {recent.map((src, i) => (
            <button key={i} type="button" role="radio" aria-checked={stored === src} aria-label="Use this image" onClick={() => void save(src)}>
              <img src={src} alt="" />
            </button>
          ))}
        </div>
      )}
      {icon.kind === 'image' && <p className="hint">{edit ? 'Using your uploaded image. Pick an icon to switch back.' : 'Using an uploaded image.'}</p>}
      <div role="radiogroup" aria-label="Icon colour" className="vault-icon-colours">
        {[{ id: 'none', label: 'None', value: 'transparent' }, ...PALETTE].map((p) => (
          <button key={p.id} type="button" role="radio" aria-checked={colour === p.id} aria-label={p.label} disabled={!edit}
            className="swatch" style={{ background: p.value }}
            onClick={() => {
              setTint(p.id);
              if (icon.kind === 'preset') void save(`preset:${icon.icon}:${p.id}`);
            }} />
        ))}
      </div>
      <div role="radiogroup" aria-label="Icon" className="vault-icon-presets">
        {VAULT_ICONS.map((name) => (
          <button key={name} type="button" role="radio" aria-label={name} aria-checked={icon.kind === 'preset' && icon.icon === name} disabled={!edit}
            style={{ color: PALETTE.find((p) => p.id === colour)?.value }}
            onClick={() => { setTint(null); void save(`preset:${name}:${colour}`); }}>
            <PresetIcon icon={name} />
          </button>
        ))}
      </div>
    </section>
  );
}
