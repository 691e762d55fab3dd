// Small line icons of the sidebar, drawn in the current colour.
const paths: Record<string, string> = {
  folder: 'M2 4.5A1.5 1.5 0 0 1 3.5 3h2.6l1.4 1.5h5A1.5 1.5 0 0 1 14 6v5.5a1.5 1.5 0 0 1-1.5 1.5h-9A1.5 1.5 0 0 1 2 11.5z',
  'folder-open': 'M2 4.5A1.5 1.5 0 0 1 3.5 3h2.6l1.4 1.5h4.3A1.5 1.5 0 0 1 13.3 6v.5M2 12l1.6-4.6A1 1 0 0 1 4.5 6.8h9a.7.7 0 0 1 .66.93L12.8 12.2a1.2 1.2 0 0 1-1.1.8H3a1 1 0 0 1-1-1z',
  'folder-empty': 'M2 4.5A1.5 1.5 0 0 1 3.5 3h2.6l1.4 1.5h5A1.5 1.5 0 0 1 14 6v5.5a1.5 1.5 0 0 1-1.5 1.5h-9A1.5 1.5 0 0 1 2 11.5zM6 9h4',
  file: 'M4 2h5l3 3v8.5a.5.5 0 0 1-.5.5h-7a.5.5 0 0 1-.5-.5zM9 2v3h3M6 8.5h4M6 11h3',
  html: 'M4 2h5l3 3v8.5a.5.5 0 0 1-.5.5h-7a.5.5 0 0 1-.5-.5zM9 2v3h3M6.5 8 5.2 9.5 6.5 11M9.5 8l1.3 1.5L9.5 11',
  image: 'M2.5 3.5h11v9h-11zM2.5 10.5l3-3 3 3 2-2 3 3M10.5 6.2a.7.7 0 1 0 0 .1',
  pdf: 'M4 2h5l3 3v8.5a.5.5 0 0 1-.5.5h-7a.5.5 0 0 1-.5-.5zM9 2v3h3M5.5 11.5c1.5-1 3-3.5 2.5-5s-1.5 1 1 3 2.5.5 1.5 0-3.5.5-5 2z',
  doc: 'M4 2h5l3 3v8.5a.5.5 0 0 1-.5.5h-7a.5.5 0 0 1-.5-.5zM9 2v3h3M5.5 8l1 3.5L8 8.5l1.5 3 1-3.5',
  sheet: 'M3 3h10v10H3zM3 6.3h10M3 9.6h10M6.5 3v10',
  slides: 'M2.5 3h11v7.5h-11zM8 10.5V13M5.5 13h5',
  media: 'M3 3.5h10v9H3zM6.8 6v4l3.2-2z',
  archive: 'M3 3h10v10H3zM8 3v2M7 5h2M8 5v2M7 7h2M8 7v2M7 9.5h2v2H7z',
  code: 'M5.5 4.5 2.5 8l3 3.5M10.5 4.5l3 3.5-3 3.5M9 3.5l-2 9',
  home: 'M2.5 7.5 8 3l5.5 4.5M4 6.5V13h3V9.5h2V13h3V6.5',
  'new-note': 'M4 2h5l3 3v8.5a.5.5 0 0 1-.5.5h-7a.5.5 0 0 1-.5-.5zM9 2v3h3M8 7.5v4M6 9.5h4',
  'new-folder': 'M2 4.5A1.5 1.5 0 0 1 3.5 3h2.6l1.4 1.5h5A1.5 1.5 0 0 1 14 6v5.5a1.5 1.5 0 0 1-1.5 1.5h-9A1.5 1.5 0 0 1 2 11.5zM8 6.8v4M6 8.8h4',
  expand: 'M5 6l3-3 3 3M5 10l3 3 3-3',
  collapse: 'M5 3l3 3 3-3M5 13l3-3 3 3',
  sort: 'M3 4.5h7M3 8h5M3 11.5h3M12 3.5v9M10.3 10.8 12 12.5l1.7-1.7',
  select: 'M3 3h4v4H3zM3 9h4v4H3zM9.5 5h4M9.5 11h4M3.8 11.2l.9.9 1.7-1.9',
};

export function treeGlyph(name: string) {
  return (
    <svg viewBox="0 0 16 16" className="tree-icon" aria-hidden="true">
      <path d={paths[name] ?? paths.file} />
    </svg>
  );
}
