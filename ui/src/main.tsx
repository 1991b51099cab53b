import { createRoot } from 'react-dom/client';
import App from './App';
import './theme.css';

// No StrictMode: its doubled effects would send every start-up call twice.
createRoot(document.getElementById('root')!).render(<App />);
