import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './shell';
import { WindowControls } from './ui';
import { bootMark } from './sync';
import { platformOf, applyTheme } from './store';
import { wireApp } from './app';
import './styles.css';

performance.mark('pelmar:boot:entry');
bootMark('script');
wireApp();
document.title = 'ORLA Quill';
{
  let icon = document.querySelector<HTMLLinkElement>('link[rel="icon"]');
  if (!icon) {
    icon = document.createElement('link');
    icon.rel = 'icon';
    document.head.appendChild(icon);
  }
  icon.type = 'image/png';
  icon.href = '/orla-quill-icon.png';
}
applyTheme();
document.documentElement.dataset.platform = platformOf(navigator.userAgent);

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
      {document.documentElement.dataset.platform !== "macos" && <WindowControls />}
    </StrictMode>,
  );
  bootMark('react-mount');
}
