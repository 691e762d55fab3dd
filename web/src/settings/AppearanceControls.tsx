// The six appearance controls; the account settings use them in personal mode.
import { useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import type { Appearance, Measure, PropertiesMode, ThemeMode } from '../store';
import { PROPERTIES_MODES } from '../store';

export type AppearanceValues = Appearance;
type Key = keyof AppearanceValues;

const THEME_NAMES: Record<ThemeMode, string> = { light: 'Light', dark: 'Dark', system: 'System' };
const NEXT_THEME: Record<ThemeMode, ThemeMode> = { light: 'dark', dark: 'system', system: 'light' };
export const nextTheme = (t: ThemeMode) => NEXT_THEME[t];
export const widthToSlider = (m: Measure) => (m === 'full' ? 124 : Math.min(120, Math.max(60, Math.round(m / 4) * 4)));
export const sliderToWidth = (v: number): Measure => (v >= 124 ? 'full' : Math.min(120, Math.max(60, Math.round(v / 4) * 4)));

/** Where the note column sits in a preview `previewWidth` wide, in pixels. */
export function previewColumn(i: { measure: Measure; charWidth: number; gutter: number; pane: number; previewWidth: number }) {
  const room = Math.max(0, i.pane - 2 * i.gutter);
  const column = i.measure === 'full' ? room : Math.min(i.measure * i.charWidth, room);
  const width = i.pane > 0 ? (column / i.pane) * i.previewWidth : 0;
  return { left: (i.previewWidth - width) / 2, width };
}

function charWidth(): number {
  try {
    const ctx = document.createElement('canvas').getContext('2d');
    if (!ctx) return 9;
    ctx.font = `large ${getComputedStyle(document.body).fontFamily || 'sans-serif'}`;
    const w = ctx.measureText('0'.repeat(20)).width / 20;
    return w > 0 ? w : 9;
  } catch {
    return 9;
  }
}

function WidthPreview({ measure }: { measure: Measure }) {
  const ref = useRef<HTMLDivElement>(null);
  const [box, setBox] = useState({ left: 0, width: 0 });
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const gutter = parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--editor-gutter')) || 64;
    const pane = document.querySelector('.editor-area')?.getBoundingClientRect().width || 960;
    setBox(previewColumn({ measure, charWidth: charWidth(), gutter, pane, previewWidth: el.clientWidth }));
  }, [measure]);
  return (
    <div className="width-preview">
      <div className="width-preview-pane" ref={ref} aria-hidden="true">
        <div className="width-preview-column" style={{ left: box.left, width: box.width }} />
      </div>
      <small>About how a note will sit in your window.</small>
    </div>
  );
}

export function AppearanceControls(props: {
  values: AppearanceValues;
  onChange<K extends Key>(key: K, value: AppearanceValues[K]): void;
  after?: (key: Key) => ReactNode;
}) {
  const { values: v, onChange, after } = props;
  const row = (key: Key, label: string, hint: string, control: ReactNode) => (
    <div className="appearance-row" key={key}>
      <div className="appearance-label"><strong>{label}</strong>{after?.(key)}<small>{hint}</small></div>
      {control}
    </div>
  );
  const themeName = THEME_NAMES[v.theme];
  return (
    <div className="appearance-controls">
      {row('theme', 'Theme', '', (
        <button type="button" className="btn" title={`Theme: ${themeName} (click to change)`} aria-label={`Theme: ${themeName}. Click to change.`}
          onClick={() => onChange('theme', nextTheme(v.theme))}>{themeName}</button>
      ))}
      {row('autoColors', 'Automatic file colors', 'Give every uncoloured file and folder a personal, stable colour.', (
        <input type="checkbox" role="switch" aria-label="Automatic file colors" checked={v.autoColors} onChange={(e) => onChange('autoColors', e.target.checked)} />
      ))}
      {row('contentWidth', 'Content width', 'How wide the text runs before it wraps. Drag to the end for the full window.', (
        <div>
          <label>
            <input type="range" min={60} max={124} step={4} aria-label="Content width" value={widthToSlider(v.contentWidth)}
              onChange={(e) => onChange('contentWidth', sliderToWidth(Number(e.target.value)))} />
            <span>{v.contentWidth === 'full' ? 'Full width' : `${v.contentWidth} characters`}</span>
          </label>
          <WidthPreview measure={v.contentWidth} />
        </div>
      ))}
      {row('textSize', 'Text size', 'The size of note text in the editor.', (
        <label>
          <input type="range" min={12} max={24} step={1} aria-label="Text size" aria-valuetext={`${v.textSize} pixels`} value={v.textSize}
            onChange={(e) => onChange('textSize', Number(e.target.value))} />
          <span>{v.textSize}px</span>
        </label>
      ))}
      {row('lineNumbers', 'Line numbers', 'Show a line-number gutter in the editor.', (
        <input type="checkbox" role="switch" aria-label="Line numbers" checked={v.lineNumbers} onChange={(e) => onChange('lineNumbers', e.target.checked)} />
      ))}
      {row('properties', 'Properties in document', "How a note's YAML frontmatter is shown at the top of the note.", (
        <select aria-label="Properties in document" value={v.properties} onChange={(e) => onChange('properties', e.target.value as PropertiesMode)}>
          {PROPERTIES_MODES.map((m) => <option key={m.value} value={m.value} title={m.hint}>{m.label}</option>)}
        </select>
      ))}
    </div>
  );
}
