import { StrictMode, useEffect } from 'react';
import { createRoot } from 'react-dom/client';
import { invoke } from './ipc/bridge';
import './styles.css';

performance.mark('pelmar:boot:entry');
document.title = 'ORLA Quill';

// The window starts hidden; it is shown once the first view has rendered.
async function reveal(): Promise<void> {
  try {
    await invoke('plugin:window|show');
    await invoke('plugin:window|set_focus');
    performance.mark('pelmar:boot:revealed');
  } catch (e) {
    console.error('[boot] could not show the window', e);
  }
}

function FirstView() {
  useEffect(() => {
    const t = setTimeout(() => void reveal(), 0);
    return () => clearTimeout(t);
  }, []);
  return (
    <main className="boot">
      <h1>ORLA Quill</h1>
    </main>
  );
}

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <FirstView />
    </StrictMode>,
  );
}
