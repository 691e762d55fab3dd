// The element in the main header into which the active dashboard puts its actions.
import { createContext } from 'react';

export const HeaderSlotContext = createContext<HTMLElement | null>(null);
